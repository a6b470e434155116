// Masks over folders: find, list, count, date, purge, erase (was uFileLib).
//
// Error codes in messages are errno.
// "Ordinary" files: regular, not hidden (name not starting with "."). Masks
// match ignoring case; names keep their case.
#pragma once

#include <string>
#include <vector>

namespace velm {

bool FileFound(const std::string& name_or_mask);
std::string FileDateStr(const std::string& name);
bool EraseFiles(const std::string& name_or_mask);
void EraseFilesEx(const std::string& folder, const std::string& mask);
bool EraseFolderFiles(const std::string& folder, const std::string& mask);
// Names as on disk, sorted ignoring case (sort key "NAME" or empty).
void ListFiles(const std::string& folder, const std::string& mask, const std::string& sort_key,
               bool include_hidden, std::vector<std::string>& list);
void PurgeFiles(const std::string& folder, const std::string& mask, int days);
int CountFiles(const std::string& mask);

}  // namespace velm
