#pragma once
// The update package stand-in for a Windows Installer package, and the stand-in for its
// Authenticode check. A package is a tar archive holding `package.json` ({"product": ...,
// "version": ...}) and the program folder under `payload/`, followed by a signature block: a
// DER CMS detached signature (SHA-256, signer certificate included) over every byte before it,
// its length as 8 bytes big-endian, and the magic "BVPKGSIG". A package passes only when its
// signer certificate is, or chains to, a publisher certificate in the trusted publisher file.
//
// Pure functions over bytes in memory and short file reads; any thread.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "brimvale/platform/environment.hpp"

namespace brimvale::platform {

inline constexpr std::string_view kPackageSignatureMagic = "BVPKGSIG";
inline constexpr std::string_view kPublisherFileName = "update-publisher.pem";

// The trusted publisher file: update-publisher.pem beside the registry stand-in's file.
std::filesystem::path update_publisher_file(const Environment& env);

struct PackageParts {
  std::string_view content;    // the signed bytes: the tar archive
  std::string_view signature;  // the DER CMS signature
};

// Splits a package into its archive and its signature. Throws Error "package is not signed"
// when there is no well-formed signature block.
PackageParts split_package(std::string_view package);

// The WinVerifyTrust stand-in: verifies the signature over the content against the
// publishers in `publisher_file` (PEM certificates). No network, no user interface, no way
// around it. Throws Error naming the result ("package is not signed", "no trusted publisher
// ...", "signature does not verify: ...").
void verify_package_signature(std::string_view package, const std::filesystem::path& publisher_file);

struct PackageInfo {
  std::string product;
  std::string version;
  bool operator==(const PackageInfo&) const = default;
};

// package.json of the archive. Throws Error when the archive or that file cannot be read.
PackageInfo read_package_info(std::string_view content);

// Writes the files under `payload/` into `destination` (made, must not exist yet), keeping
// their permission bits. Refuses, before anything is written, an archive with an absolute
// path, an empty, "." or ".." component (so "payload//etc/x" too), a link or a special file:
// Error "unsafe package entry {}". Every file and folder is made below a descriptor of
// `destination`, one component at a time and never through a link.
void unpack_payload(std::string_view content, const std::filesystem::path& destination);

// A process exit status carries 8 bits, so the msiexec stand-in's Windows Installer codes
// (1603, 1639, 1641, 3010, ...) arrive as their low byte: this gives the Windows code back for
// every code the installer names, and any other status unchanged.
std::int32_t installer_exit_code(int status);

}  // namespace brimvale::platform
