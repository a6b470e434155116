// Decipher throughput of DecryptFile on a 64 MiB file, beside its floor: dd
// reading, writing and syncing the same bytes (bs=1M conv=fdatasync), and
// OpenSSL's Blowfish in ECB mode over the same number of blocks for
// reference. Compare the bytes_per_second figures.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

// BF_* is deprecated in OpenSSL 3 but still the reference point here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <openssl/blowfish.h>

#include "config/uGlobal.h"
#include "server/uCipher.h"

namespace {

// Both sizes are multiples of the 8-byte Blowfish block, and every benchmark counts kFileSize
// (67,108,864 bytes) per iteration, so the bytes_per_second figures compare on one scale.
constexpr size_t kFileSize = 64u << 20;
constexpr size_t kBufferSize = 64u << 10;
// The same 16 bytes encipher the test file, become the global file key set before DecryptFile
// runs, and key OpenSSL's Blowfish.
const velm::TCipherKey kKey = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// Uses TMPDIR when it is set and non-empty, else /tmp, and the process id keeps concurrent runs
// apart: pid 1234 and "plain" give /tmp/velm-bench-1234-plain.
std::string TempPath(const char* name) {
  const char* tmp = std::getenv("TMPDIR");
  return std::string(tmp && *tmp ? tmp : "/tmp") + "/velm-bench-" + std::to_string(getpid()) + "-" +
         name;
}

// An enciphered 64 MiB file (less one final block), made once.
const std::string& EncipheredFile() {
  // A function-local static is built once, on the first call, before any timed loop, so every
  // benchmark reads the same file and none times its making.
  static const std::string path = [] {
    const std::string plain_path = TempPath("plain");
    const std::string path = TempPath("enciphered");
    std::vector<char> plain(kFileSize - 8);
    // A fixed seed gives the same bytes on every run.
    std::mt19937_64 random(42);
    for (char& c : plain) c = static_cast<char>(random());
    std::FILE* f = std::fopen(plain_path.c_str(), "wb");
    std::fwrite(plain.data(), 1, plain.size(), f);
    std::fclose(f);
    velm::CipherFile(plain_path, path, kKey, velm::TCipherDirection::kEncipher);
    std::remove(plain_path.c_str());
    std::atexit([] { std::remove(EncipheredFile().c_str()); });
    return path;
  }();
  return path;
}

void BM_DecryptFile(benchmark::State& state) {
  // DecryptFile is given no key, so the global file key must hold kKey before the loop.
  velm::Globals().Keys.file_key.assign(reinterpret_cast<const char*>(kKey.data()), kKey.size());
  const std::string& source = EncipheredFile();
  const std::string target = TempPath("plain.$$$");
  // Each iteration overwrites the same target, which is removed once after the loop.
  for (auto _ : state) velm::DecryptFile(source, target);
  std::remove(target.c_str());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFileSize);
  state.SetLabel("file to file");
}
BENCHMARK(BM_DecryptFile)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor: another program moving the same bytes to a new file and syncing
// its data once at the end, as DecryptFile does.
void BM_DdFloor(benchmark::State& state) {
  const std::string& source = EncipheredFile();
  const std::string target = TempPath("dd.out");
  const std::string in = "if=" + source, out = "of=" + target;
  for (auto _ : state) {
    // One fork and exec per iteration, so the floor includes starting dd as well as the copy; real
    // time counts the child's work, which this process's CPU time would not.
    const pid_t pid = fork();
    if (pid == 0) {
      // dd reports its transfer figures on standard error, and sending that to /dev/null keeps
      // them out of the benchmark output.
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, 2);
      execlp("dd", "dd", in.c_str(), out.c_str(), "bs=1M", "conv=fdatasync", nullptr);
      // Reached only if exec fails; status 127 makes the parent's check skip the benchmark with an
      // error.
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("dd failed");
  }
  std::remove(target.c_str());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFileSize);
  state.SetLabel("dd bs=1M conv=fdatasync");
}
BENCHMARK(BM_DdFloor)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OpenSslBlowfishEcbMemory(benchmark::State& state) {
  BF_KEY key;
  BF_set_key(&key, static_cast<int>(kKey.size()), kKey.data());
  // The input's content does not change Blowfish's cost, so a constant fill is enough; the output
  // goes to a separate buffer.
  std::vector<unsigned char> in(kFileSize, 0x5a), out(kFileSize);
  for (auto _ : state) {
    // One call per 8-byte block, which is 8,388,608 calls per iteration.
    for (size_t i = 0; i < kFileSize; i += 8) BF_ecb_encrypt(&in[i], &out[i], &key, BF_DECRYPT);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFileSize);
  state.SetLabel("in memory");
}
BENCHMARK(BM_OpenSslBlowfishEcbMemory)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OpenSslBlowfishEcbFile(benchmark::State& state) {
  BF_KEY key;
  BF_set_key(&key, static_cast<int>(kKey.size()), kKey.data());
  const std::string& source = EncipheredFile();
  const std::string target = TempPath("openssl.out");
  std::vector<unsigned char> buffer(kBufferSize);
  for (auto _ : state) {
    // Reopened and truncated on each iteration so that each one writes the whole file afresh;
    // unlike the dd floor, nothing is synced.
    const int in = open(source.c_str(), O_RDONLY);
    const int out = open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ssize_t n;
    while ((n = read(in, buffer.data(), buffer.size())) > 0) {
      // Deciphered in place, in whole blocks only: bytes past the last full block of a read are
      // written as they were read.
      for (ssize_t i = 0; i + 8 <= n; i += 8)
        BF_ecb_encrypt(&buffer[i], &buffer[i], &key, BF_DECRYPT);
      if (write(out, buffer.data(), static_cast<size_t>(n)) != n) state.SkipWithError("write");
    }
    close(in);
    close(out);
  }
  std::remove(target.c_str());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFileSize);
  state.SetLabel("file to file, 64 KiB buffers");
}
BENCHMARK(BM_OpenSslBlowfishEcbFile)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

#pragma GCC diagnostic pop

BENCHMARK_MAIN();
