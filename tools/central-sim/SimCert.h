// Throwaway certificate authority and server certificate for the simulator.
#pragma once

#include <string>
#include <vector>

namespace velm::sim {

struct ServerCredentials {
  std::string ca_cert_file;      // PEM of the authority (what clients trust)
  std::string server_cert_file;  // PEM chain: server certificate, then the authority
  std::string server_key_file;   // PEM private key of the server certificate
};

// Makes (or reuses) an authority in `state_folder` ("ca.pem", "ca.key") and
// issues a fresh server certificate valid for `hosts` (IP addresses and DNS
// names) into "server.pem" / "server.key". Keys are P-256. The authority is
// reused across runs so a restarted simulator is trusted by the same file.
// Raises std::runtime_error with OpenSSL's reason on failure.
ServerCredentials MakeServerCredentials(const std::string& state_folder,
                                        const std::vector<std::string>& hosts);

}  // namespace velm::sim
