#pragma once
// Update packages for tests, in the form the updater installs: a tar archive of package.json
// and payload/, signed by a test publisher whose certificate a test writes as the trusted
// publisher file (or not, to play an unknown publisher).

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace brimvale::testing {

struct PackageEntry {
  enum class Kind { File, Directory, Symlink };
  std::string path;   // as stored in the archive ("payload/brimvale-host-service", "../x")
  std::string data;   // a file's bytes, or a link's target
  unsigned mode = 0644;
  Kind kind = Kind::File;
};

// The archive of `entries` with package.json ({"product":"brimvale-host","version":<version>})
// first.
std::string package_archive(const std::string& version, const std::vector<PackageEntry>& entries);

// A payload whose brimvale-host-service is a shell script that writes `version` to the file
// named by $BRIMVALE_TEST_RUN_MARK (when set) and then sleeps until it is stopped.
std::vector<PackageEntry> runnable_payload(const std::string& version);

// A forged package: `archive` followed by the signature block of `signed_package` (a genuine
// signature over other bytes).
std::string with_signature_of(const std::string& archive, const std::string& signed_package);

class TestPublisher {
 public:
  TestPublisher();
  ~TestPublisher();
  TestPublisher(const TestPublisher&) = delete;
  TestPublisher& operator=(const TestPublisher&) = delete;

  // The archive followed by its signature block.
  std::string sign(const std::string& archive) const;
  // Writes the publisher's root certificate as the trusted publisher file.
  void write_trust_file(const std::filesystem::path& file) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace brimvale::testing
