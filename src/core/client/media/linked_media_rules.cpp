/*
 * Decides which links may be fetched, where the request for them goes, and whether the answer is a
 * picture that may be cached. A link passes validLinkedMediaURL, then catalogStickerRelay or
 * mediaRelayPath turns it into an address on the web site or a path on the user's server. The body
 * arrives through the sink of MediaBodyCollector, which can stop a transfer early, and
 * readMediaResponse makes the final check. Types come from linkedMediaType, which looks at the
 * bytes and not at the declared type.
 */
#include "core/client/media/linked_media_rules.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>
#include <charconv>

#include "core/attachment/catalog_file.hpp"
#include "util/base64.hpp"
#include "util/loopback_host.hpp"
#include "util/media_type.hpp"

namespace mervik {

const Error errMediaUnavailable("Медиафайл недоступен для кеширования");

namespace {

namespace urls = boost::urls;

// Both relay prefixes below begin with this marker; mediaRelayPath relies on that when it cuts an
// address after it.
constexpr std::string_view kRelayMarker = "/ws/files/media/";
constexpr std::string_view kStickerRelay = "/ws/files/media/sticker/";
constexpr std::string_view kPreviewRelay = "/ws/files/media/preview/";

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  // Only ASCII letters change, whatever the locale: 'A' (65) becomes 'a' (97).
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return out;
}

bool startsWith(ByteView head, std::string_view prefix) {
  // The prefix is compared as unsigned bytes, because where char is signed '\x89' is negative and
  // would not equal 0x89.
  return head.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), head.begin(),
                                                    [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
}

// The picture types of the standard (WHATWG) image sniffing table.
std::string sniffedImage(ByteView head) {
  using namespace std::string_view_literals;
  // The sv suffix keeps the NUL bytes. A plain literal would end at the first one, leaving an
  // empty prefix that matches any input.
  if (startsWith(head, "\x00\x00\x01\x00"sv) || startsWith(head, "\x00\x00\x02\x00"sv)) return "image/x-icon";
  if (startsWith(head, "BM")) return "image/bmp";
  if (startsWith(head, "GIF87a") || startsWith(head, "GIF89a")) return "image/gif";
  // Bytes 4 to 7 hold the RIFF length, which varies, so the comparison goes on at byte 8.
  if (head.size() >= 14 && startsWith(head, "RIFF") &&
      std::equal(head.begin() + 8, head.begin() + 14, reinterpret_cast<const std::uint8_t*>("WEBPVP"))) {
    return "image/webp";
  }
  if (startsWith(head, "\x89PNG\r\n\x1a\n"sv)) return "image/png";
  if (startsWith(head, "\xFF\xD8\xFF"sv)) return "image/jpeg";
  return "";
}

// An ISO media file whose "ftyp" box names an AVIF brand (major or compatible).
bool isAvif(ByteView head) {
  // The 16 bytes are the box size, "ftyp", the major brand and the minor version, four bytes each.
  if (head.size() < 16 || !std::equal(head.begin() + 4, head.begin() + 8, reinterpret_cast<const std::uint8_t*>("ftyp"))) {
    return false;
  }
  // The size is big-endian: 00 00 00 1C is 28, which leaves compatible brands at offsets 16, 20
  // and 24.
  const std::size_t boxSize = (std::size_t{head[0]} << 24) | (std::size_t{head[1]} << 16) |
                              (std::size_t{head[2]} << 8) | std::size_t{head[3]};
  if (boxSize < 16 || boxSize % 4 != 0) return false;
  // The box may be longer than the bytes at hand, so brands beyond them are not looked at.
  const std::size_t end = std::min(boxSize, head.size());
  auto brandAt = [&](std::size_t at) {
    std::string_view brand(reinterpret_cast<const char*>(head.data()) + at, 4);
    return brand == "avif" || brand == "avis";
  };
  if (brandAt(8)) return true;
  // Starts at 16 to pass over the minor version at 12, which is not a brand.
  for (std::size_t at = 16; at + 4 <= end; at += 4) {
    if (brandAt(at)) return true;
  }
  return false;
}

// An XML text whose first element is <svg>: only an XML declaration, comments, a doctype and
// blanks may come before it.
bool isSvg(ByteView head) {
  std::string_view text(reinterpret_cast<const char*>(head.data()), head.size());
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  // Each pass removes one declaration, comment or doctype; the bound ends the scan of a text with
  // a very long run of them.
  for (int guard = 0; guard < 64; ++guard) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\r' || text.front() == '\n')) {
      text.remove_prefix(1);
    }
    if (text.starts_with("<svg") && text.size() > 4) {
      // The character after the name must end it, so an element such as <svgfoo> does not count.
      const char next = text[4];
      return next == ' ' || next == '>' || next == '\t' || next == '\r' || next == '\n' || next == '/';
    }
    std::string_view close;
    if (text.starts_with("<?xml")) close = "?>";
    else if (text.starts_with("<!--")) close = "-->";
    else if (text.starts_with("<!DOCTYPE") || text.starts_with("<!doctype")) close = ">";
    else return false;
    const auto at = text.find(close);
    // linkedMediaType passes only the first kMediaSniffLength bytes, so a comment that does not
    // close within them makes the text no SVG.
    if (at == std::string_view::npos) return false;
    text.remove_prefix(at + close.size());
  }
  return false;
}

bool emptyOrDefaultPort(const urls::url_view& u, std::string_view port) {
  return !u.has_port() || u.port() == port;
}

// Fails once more than the largest entry has arrived, or as soon as the first bytes show that
// the body is no picture.
Result<void> collect(Bytes& bytes, std::string_view kind, ByteView chunk) {
  if (bytes.size() + chunk.size() > kLinkedMediaMaxBytes) return fail(errMediaUnavailable);
  // The type is tested once, by the chunk that brings the total up to kMediaSniffLength. Bytes
  // after that cannot change the result, and a body that stays shorter is tested in
  // readMediaResponse.
  const bool unchecked = bytes.size() < kMediaSniffLength;
  bytes.insert(bytes.end(), chunk.begin(), chunk.end());
  if (unchecked && bytes.size() >= kMediaSniffLength &&
      linkedMediaType(kind, ByteView(bytes).first(kMediaSniffLength)).empty()) {
    return fail(errMediaUnavailable);
  }
  return {};
}

}  // namespace

bool validLinkedMediaURL(std::string_view link) {
  if (link.size() > kLinkedMediaURLMaxLength) return false;
  auto parsed = urls::parse_uri(link);
  if (!parsed) return false;
  const urls::url_view u = *parsed;
  if (u.has_userinfo() || !u.has_authority() || u.encoded_host().empty()) return false;
  if (u.scheme_id() == urls::scheme::https) return emptyOrDefaultPort(u, "443");
  if (u.scheme_id() == urls::scheme::http) return emptyOrDefaultPort(u, "80");
  return false;
}

bool validLinkedMediaURL(std::string_view link, std::string_view publicSite) {
  // A link refused here, for instance because of its port, can still pass below when it starts
  // with the public site followed by a relay prefix. User information is refused in both cases.
  if (validLinkedMediaURL(link)) return true;
  if (publicSite.empty() || link.size() > kLinkedMediaURLMaxLength) return false;
  auto parsed = urls::parse_uri(link);
  if (!parsed || parsed->has_userinfo() || parsed->encoded_host().empty()) return false;
  const std::string site(publicSite);
  return link.starts_with(site + std::string(kStickerRelay)) || link.starts_with(site + std::string(kPreviewRelay));
}

std::string linkedMediaType(std::string_view kind, ByteView head) {
  if (kind != "image" || head.empty()) return "";
  // Cutting the input here gives the same answer for the first chunk, a whole body and a cached
  // entry.
  head = head.first(std::min(head.size(), kMediaSniffLength));
  if (auto type = sniffedImage(head); !type.empty()) return type;
  if (isAvif(head)) return "image/avif";
  if (isSvg(head)) return "image/svg+xml";
  return "";
}

bool mediaResponseCacheable(const HttpHeaders& headers) {
  // The header may occur several times and each value may list several directives. For 'Public,
  // Max-Age="0"' the first pass finds "public", the second finds "max-age" with the argument 0
  // once the quotes are stripped, and the result is false. Without the header the response counts
  // as cacheable.
  for (std::string_view value : headers.getAll("Cache-Control")) {
    while (true) {
      const auto comma = value.find(',');
      const std::string directive = lower(trimBlanks(value.substr(0, comma)));
      const auto equals = directive.find('=');
      const std::string_view name = trimBlanks(std::string_view(directive).substr(0, equals));
      std::string_view argument;
      if (equals != std::string::npos) {
        argument = std::string_view(directive).substr(equals + 1);
        while (!argument.empty() && (argument.front() == '"' || argument.front() == ' ' || argument.front() == '\t')) {
          argument.remove_prefix(1);
        }
        while (!argument.empty() && (argument.back() == '"' || argument.back() == ' ' || argument.back() == '\t')) {
          argument.remove_suffix(1);
        }
      }
      if (name == "no-store" || name == "no-cache") return false;
      // "00" is as much a zero age as "0".
      if (name == "max-age" && !argument.empty() && argument.find_first_not_of('0') == std::string_view::npos) {
        return false;
      }
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  return true;
}

std::optional<std::string> catalogStickerRelay(std::string_view link, std::string_view website,
                                               std::string_view catalogHost) {
  if (website.empty() || catalogHost.empty()) return std::nullopt;
  auto parsed = urls::parse_uri(link);
  if (!parsed) return std::nullopt;
  const urls::url_view u = *parsed;
  // The relay address is built from the path alone, so a link with a query is refused rather than
  // fetched without it.
  if (u.scheme_id() != urls::scheme::https || u.has_userinfo() || u.has_query()) return std::nullopt;
  if (lower(u.encoded_host()) != lower(catalogHost)) return std::nullopt;
  const std::string_view path = u.encoded_path();
  // With no percent escapes the path can be compared and copied literally.
  if (path.find('%') != std::string_view::npos) return std::nullopt;
  std::string mapped;
  // The 8 here and the 7 below are the lengths of "/thumbs/" and "/files/", leaving the bare file
  // name to check.
  if (path.starts_with("/thumbs/") && ValidCatalogFile(path.substr(8), ".webp")) {
    mapped = "/ws/files/catalog-thumbnails/" + std::string(path.substr(8));
  } else if (path.starts_with("/files/") && ValidCatalogFile(path.substr(7), ".apng")) {
    mapped = "/ws/files/catalog-stickers/" + std::string(path.substr(7));
  } else {
    return std::nullopt;
  }

  auto site = urls::parse_absolute_uri(website);
  if (!site || site->has_userinfo() || site->encoded_host().empty()) return std::nullopt;
  // Plain http is accepted only when the web site's host is a loopback address.
  if (site->scheme_id() != urls::scheme::https &&
      !(site->scheme_id() == urls::scheme::http && isLoopbackLiteral(std::string(site->host_address())))) {
    return std::nullopt;
  }
  urls::url relay(*site);
  relay.set_encoded_path(mapped);
  return std::string(relay.buffer());
}

Result<std::string> mediaRelayPath(std::string_view link, std::string_view publicSite) {
  std::string address(link);
  const std::string site = std::string(publicSite);
  if (!address.starts_with(site + std::string(kStickerRelay)) && !address.starts_with(site + std::string(kPreviewRelay))) {
    // The whole link becomes one path segment: URL-safe Base64 has no '/', and padding is left
    // out. A link already in relay form is not wrapped again.
    address = site + std::string(kStickerRelay) + base64Encode(toBytes(link), Base64Alphabet::UrlSafe, Base64Padding::Unpadded);
  }
  const auto marker = address.find(kRelayMarker);
  if (marker == std::string::npos) return fail(errMediaUnavailable);
  const std::string rest = address.substr(marker + kRelayMarker.size());
  std::string_view encoded;
  if (rest.starts_with("sticker/")) encoded = std::string_view(rest).substr(8);
  else if (rest.starts_with("preview/")) encoded = std::string_view(rest).substr(8);
  else return fail(errMediaUnavailable);
  // Links already in relay form arrive with their own tail, so it must be non-empty unpadded
  // URL-safe Base64 before it goes into a request path.
  if (encoded.empty() || !base64Decode(encoded, Base64Alphabet::UrlSafe, Base64Padding::Unpadded)) {
    return fail(errMediaUnavailable);
  }
  return "media/" + rest;
}

MediaBodySink MediaBodyCollector::sink() {
  // The sink holds a pointer to this collector, which must not be moved or destroyed while the
  // sink is in use.
  return [this](ByteView chunk) { return collect(bytes_, kind_, chunk); };
}

Result<MediaFetchResult> readMediaResponse(std::string_view kind, int status, const HttpHeaders& headers, Bytes body) {
  if (status != 200) return fail(errMediaUnavailable);
  // A missing Content-Length is accepted, since the body itself is measured below. A present one
  // must be a number to its last character: "12abc" stops at 'a' and is refused, as is a value too
  // large for 64 bits.
  if (auto declared = headers.get("Content-Length")) {
    std::uint64_t length = 0;
    const auto* end = declared->data() + declared->size();
    const auto parsed = std::from_chars(declared->data(), end, length);
    if (parsed.ec != std::errc() || parsed.ptr != end || length > kLinkedMediaMaxBytes) return fail(errMediaUnavailable);
  }
  if (body.size() > kLinkedMediaMaxBytes || linkedMediaType(kind, body).empty()) return fail(errMediaUnavailable);
  // A picture that may not be cached is still returned, with the flag set to false.
  return MediaFetchResult{std::move(body), mediaResponseCacheable(headers)};
}

}  // namespace mervik
