#include "brimvale/testing/update_package.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <openssl/bio.h>
#include <openssl/cms.h>

#include <fmt/format.h>

#include <fstream>

#include "brimvale/base/error.hpp"
#include "brimvale/platform/update_package.hpp"
#include "brimvale/testing/test_pki.hpp"

namespace brimvale::testing {
namespace {

struct WriterFree {
  void operator()(archive* a) const { archive_write_free(a); }
};
struct EntryFree {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};

la_ssize_t append_bytes(archive*, void* client, const void* buffer, size_t length) {
  static_cast<std::string*>(client)->append(static_cast<const char*>(buffer), length);
  return static_cast<la_ssize_t>(length);
}

void add_entry(archive* a, const PackageEntry& e) {
  std::unique_ptr<archive_entry, EntryFree> entry(archive_entry_new());
  archive_entry_set_pathname(entry.get(), e.path.c_str());
  archive_entry_set_perm(entry.get(), e.mode);
  switch (e.kind) {
    case PackageEntry::Kind::File:
      archive_entry_set_filetype(entry.get(), AE_IFREG);
      archive_entry_set_size(entry.get(), static_cast<la_int64_t>(e.data.size()));
      break;
    case PackageEntry::Kind::Directory:
      archive_entry_set_filetype(entry.get(), AE_IFDIR);
      break;
    case PackageEntry::Kind::Symlink:
      archive_entry_set_filetype(entry.get(), AE_IFLNK);
      archive_entry_set_symlink(entry.get(), e.data.c_str());
      break;
  }
  if (archive_write_header(a, entry.get()) != ARCHIVE_OK) throw Error(archive_error_string(a));
  if (e.kind == PackageEntry::Kind::File && !e.data.empty() &&
      archive_write_data(a, e.data.data(), e.data.size()) < 0) {
    throw Error(archive_error_string(a));
  }
}

}  // namespace

std::string package_archive(const std::string& version, const std::vector<PackageEntry>& entries) {
  std::string out;
  std::unique_ptr<archive, WriterFree> a(archive_write_new());
  archive_write_set_format_pax_restricted(a.get());
  archive_write_set_bytes_in_last_block(a.get(), 1);
  if (archive_write_open(a.get(), &out, nullptr, append_bytes, nullptr) != ARCHIVE_OK) {
    throw Error(archive_error_string(a.get()));
  }
  add_entry(a.get(), PackageEntry{"package.json", fmt::format(R"({{"product":"brimvale-host","version":"{}"}})", version)});
  for (const auto& e : entries) add_entry(a.get(), e);
  if (archive_write_close(a.get()) != ARCHIVE_OK) throw Error(archive_error_string(a.get()));
  return out;
}

std::vector<PackageEntry> runnable_payload(const std::string& version) {
  return {
      PackageEntry{"payload/", "", 0755, PackageEntry::Kind::Directory},
      PackageEntry{"payload/brimvale-host-service",
                   fmt::format("#!/bin/sh\n[ -n \"$BRIMVALE_TEST_RUN_MARK\" ] && echo {} > \"$BRIMVALE_TEST_RUN_MARK\"\n"
                               "trap 'exit 0' TERM\nwhile :; do sleep 1; done\n",
                               version),
                   0755},
      PackageEntry{"payload/VERSION", version + "\n"},
  };
}

struct TestPublisher::Impl {
  detail::TestPki pki = detail::make_test_pki();
};

TestPublisher::TestPublisher() : impl_(std::make_unique<Impl>()) {}
TestPublisher::~TestPublisher() = default;

std::string TestPublisher::sign(const std::string& archive_bytes) const {
  BIO* in = BIO_new_mem_buf(archive_bytes.data(), static_cast<int>(archive_bytes.size()));
  CMS_ContentInfo* cms = CMS_sign(impl_->pki.server_cert.get(), impl_->pki.server_key.get(), nullptr, in,
                                  CMS_BINARY | CMS_DETACHED);
  BIO_free(in);
  if (cms == nullptr) throw Error("test publisher: CMS_sign failed");
  unsigned char* der = nullptr;
  const int len = i2d_CMS_ContentInfo(cms, &der);
  CMS_ContentInfo_free(cms);
  if (len <= 0) throw Error("test publisher: DER encoding failed");
  std::string out = archive_bytes;
  out.append(reinterpret_cast<const char*>(der), static_cast<std::size_t>(len));
  OPENSSL_free(der);
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((static_cast<std::uint64_t>(len) >> shift) & 0xff));
  out += platform::kPackageSignatureMagic;
  return out;
}

std::string with_signature_of(const std::string& archive, const std::string& signed_package) {
  const platform::PackageParts parts = platform::split_package(signed_package);
  return archive + std::string(signed_package.substr(parts.content.size()));
}

void TestPublisher::write_trust_file(const std::filesystem::path& file) const {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << impl_->pki.ca_pem;
}

}  // namespace brimvale::testing
