#include "brimvale/transport/candidates.hpp"

#include "brimvale/base/error.hpp"
#include "brimvale/logging/logging.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <system_error>

namespace brimvale::transport {

namespace {

namespace ip = boost::asio::ip;

constexpr std::string_view kLogTarget = "brimvale_transport::p2p_probe";

// Unspecified, loopback and link-local addresses are of no use to another machine.
bool unusable(const ip::address& address) {
  if (address.is_v4()) {
    const auto b = address.to_v4().to_bytes();
    return address.to_v4().is_unspecified() || b[0] == 127 || (b[0] == 169 && b[1] == 254);
  }
  const auto v6 = address.to_v6();
  const auto b = v6.to_bytes();
  return v6.is_unspecified() || v6.is_loopback() || (b[0] == 0xfe && (b[1] & 0xc0) == 0x80);
}

}  // namespace

std::vector<ip::address> system_interface_addresses() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    throw Error(fmt::format("getifaddrs: {}", std::generic_category().message(errno)));
  }
  std::vector<ip::address> out;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr) continue;
    if (entry->ifa_addr->sa_family == AF_INET) {
      sockaddr_in sin{};
      std::memcpy(&sin, entry->ifa_addr, sizeof sin);
      ip::address_v4::bytes_type bytes{};
      std::memcpy(bytes.data(), &sin.sin_addr, bytes.size());
      out.emplace_back(ip::address_v4(bytes));
    } else if (entry->ifa_addr->sa_family == AF_INET6) {
      sockaddr_in6 sin6{};
      std::memcpy(&sin6, entry->ifa_addr, sizeof sin6);
      ip::address_v6::bytes_type bytes{};
      std::memcpy(bytes.data(), &sin6.sin6_addr, bytes.size());
      out.emplace_back(ip::address_v6(bytes, sin6.sin6_scope_id));
    }
  }
  freeifaddrs(list);
  return out;
}

std::vector<ip::udp::endpoint> gather_local_candidates(const LocalAddressSource& local_address,
                                                       const InterfaceAddressSource& interfaces) {
  std::uint16_t port = 0;
  try {
    port = local_address().port();
  } catch (const std::exception& e) {
    BV_LOG_WARN(kLogTarget, "gather_local_candidates: endpoint.local_addr failed",
                log::error_field("error", e));
    return {};
  }
  std::vector<ip::address> addresses;
  try {
    addresses = interfaces();
  } catch (const std::exception& e) {
    BV_LOG_WARN(kLogTarget, "gather_local_candidates: get_if_addrs failed",
                log::error_field("error", e));
    return {};
  }

  std::vector<ip::udp::endpoint> candidates;
  for (const auto& address : addresses) {
    if (unusable(address)) continue;
    // Candidates carry no flow information or scope: only global-scope kinds remain.
    const ip::address plain =
        address.is_v4() ? ip::address(address.to_v4()) : ip::address(ip::address_v6(address.to_v6().to_bytes()));
    candidates.emplace_back(plain, port);
  }
  // Endpoint order is IPv4 before IPv6, then address bytes, then port.
  std::sort(candidates.begin(), candidates.end());
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
  if (candidates.size() > kLocalCandidateCap) {
    BV_LOG_DEBUG(kLogTarget, "gather_local_candidates: capping local candidate list",
                 log::field("total", candidates.size()), log::field("cap", kLocalCandidateCap));
    candidates.resize(kLocalCandidateCap);
  }
  return candidates;
}

std::optional<proto::SessionCode> parse_session_code(std::string_view text) {
  proto::SessionCode code;
  std::size_t digits = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') continue;
    if (digits == code.chars.size()) return std::nullopt;
    code.chars[digits++] = static_cast<std::uint8_t>(c);
  }
  if (digits != code.chars.size()) return std::nullopt;
  return code;
}

std::string display_session_code(const proto::SessionCode& code) {
  std::string text = code.as_text();
  // A decoded code may hold any bytes; never cut a UTF-8 character in two.
  const auto continuation = [&](std::size_t i) { return (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80; };
  if (text.size() != 9 || continuation(3) || continuation(6)) text = "?????????";
  return text.substr(0, 3) + "-" + text.substr(3, 3) + "-" + text.substr(6, 3);
}

}  // namespace brimvale::transport
