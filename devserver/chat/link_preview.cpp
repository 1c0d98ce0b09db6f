/*
 * Finds a link in message text and turns it into a preview, fetching the page when its host is
 * loopback. LinkPreviewer::request() queues the work, run() takes one request at a time on its own
 * thread, and make() chooses between linkOnlyPreview() and a fetch whose body previewOfPage()
 * scans tag by tag. Page text is entity-decoded first and then cleaned before it becomes a title
 * or site name. The queue and the stop flag are shared between threads under mu_, and stop() has
 * to join the worker before the object goes away.
 */
#include "devserver/chat/link_preview.hpp"

#include <algorithm>
#include <map>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "devserver/chat/chat_service.hpp"
#include "devserver/files/media_relay.hpp"
#include "devserver/json_util.hpp"
#include "util/base64.hpp"
#include "util/media_type.hpp"

namespace mervik::devserver {

namespace urls = boost::urls;

namespace {

// Changes A to Z alone and leaves bytes of multi-byte characters as they are. A lowered copy
// therefore has the same length as its source, and offsets found in one are valid in the other;
// firstWebLink() and the title search depend on that.
char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

std::string lowerAscii(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), asciiLower);
  return out;
}

bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

void appendUtf8(std::string& out, std::uint32_t cp) {
  // NUL, surrogates and values past the Unicode range become U+FFFD, so a numeric reference cannot
  // put invalid UTF-8 into the output.
  if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    // U+2014, for example, becomes E2 80 94: the top four bits go into the lead byte, then six
    // bits into each following byte.
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// HTML character references: the few named ones pages use in titles, and numeric ones.
std::string decodeEntities(std::string_view s) {
  // std::less<> lets find() take a string_view without building a string. Names match by exact
  // case, so "&AMP;" stays as written.
  static const std::map<std::string, std::uint32_t, std::less<>> kNamed = {
      {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}, {"nbsp", 0xA0},
      {"laquo", 0xAB}, {"raquo", 0xBB}, {"mdash", 0x2014}, {"ndash", 0x2013}, {"hellip", 0x2026}};
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out.push_back(s[i]);
      continue;
    }
    const auto end = s.find(';', i + 1);
    // At most nine characters may stand between '&' and ';'. That also limits a number to eight
    // decimal or seven hex digits, which std::stoul can hold without throwing.
    if (end == std::string_view::npos || end - i > 10) {
      out.push_back('&');
      continue;
    }
    const std::string_view name = s.substr(i + 1, end - i - 1);
    std::optional<std::uint32_t> cp;
    if (name.size() > 1 && name[0] == '#') {
      const bool hex = name[1] == 'x' || name[1] == 'X';
      const std::string digits(name.substr(hex ? 2 : 1));
      if (!digits.empty() && digits.find_first_not_of(hex ? "0123456789abcdefABCDEF" : "0123456789") == std::string::npos) {
        // The cap keeps a large number just outside the Unicode range, where appendUtf8() replaces
        // it. "&#8212;" gives 8212, which is U+2014.
        cp = static_cast<std::uint32_t>(std::min(std::stoul(digits, nullptr, hex ? 16 : 10), 0x110000UL));
      }
    } else if (auto it = kNamed.find(name); it != kNamed.end()) {
      cp = it->second;
    }
    // An unknown reference gives up just its '&' here; the loop then copies the rest as plain
    // text, so "&foo;" comes out unchanged.
    if (!cp) {
      out.push_back('&');
      continue;
    }
    appendUtf8(out, *cp);
    // Continues after the ';' without reading the decoded character again, so "&amp;lt;" becomes
    // the text "&lt;" and not '<'.
    i = end;
  }
  return out;
}

// White space runs become one space, control characters go; at most kMaxPreviewTitle
// characters; "" for text that is not UTF-8.
std::string cleanText(std::string_view raw) {
  std::string out;
  bool pendingSpace = false;
  for (char c : raw) {
    const auto u = static_cast<unsigned char>(c);
    if (space(c) || u < 0x20 || u == 0x7F) {
      // A space is only noted here and written before the next visible character. Leading and
      // trailing runs thus vanish: " a \n b " becomes "a b".
      pendingSpace = !out.empty();
      continue;
    }
    if (pendingSpace) out.push_back(' ');
    pendingSpace = false;
    out.push_back(c);
  }
  // U+00A0 and friends stay; what matters is that the text is UTF-8 and not too long.
  if (!utf8Length(out)) return {};
  std::size_t chars = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character and are not counted. The cut falls on the
    // first byte of the character over the limit, so no UTF-8 sequence is split.
    if ((static_cast<unsigned char>(out[i]) & 0xC0) != 0x80 && ++chars > kMaxPreviewTitle) {
      out.resize(i);
      out += "…";
      break;
    }
  }
  return out;
}

struct Tag {
  std::string name;                          // lower case
  std::map<std::string, std::string> attrs;  // lower-case names, decoded values
  std::size_t end = 0;                       // just after '>'
};

// The tag that starts at s[at] == '<'; nullopt for comments, closing tags and broken markup.
std::optional<Tag> readTag(std::string_view s, std::size_t at) {
  std::size_t i = at + 1;
  Tag tag;
  while (i < s.size() && (std::isalnum(static_cast<unsigned char>(s[i])) != 0)) tag.name.push_back(asciiLower(s[i++]));
  // '/' and '!' are not alphanumeric, so "</p>" and "<!--" end here with an empty name.
  if (tag.name.empty()) return std::nullopt;
  for (;;) {
    while (i < s.size() && (space(s[i]) || s[i] == '/')) ++i;
    if (i >= s.size()) return std::nullopt;
    if (s[i] == '>') break;
    std::string name;
    while (i < s.size() && !space(s[i]) && s[i] != '=' && s[i] != '>' && s[i] != '/') name.push_back(asciiLower(s[i++]));
    while (i < s.size() && space(s[i])) ++i;
    std::string value;
    if (i < s.size() && s[i] == '=') {
      ++i;
      while (i < s.size() && space(s[i])) ++i;
      if (i < s.size() && (s[i] == '"' || s[i] == '\'')) {
        const char quote = s[i++];
        const auto close = s.find(quote, i);
        // An unclosed quote discards the whole tag; previewOfPage() then goes on at the next '<'
        // after this one. A '>' inside closed quotes does not end the tag.
        if (close == std::string_view::npos) return std::nullopt;
        value = std::string(s.substr(i, close - i));
        i = close + 1;
      } else {
        while (i < s.size() && !space(s[i]) && s[i] != '>') value.push_back(s[i++]);
      }
    }
    // The first of several attributes with the same name wins. A stray '=' gives an empty name,
    // and its value is read past and dropped.
    if (!name.empty() && !tag.attrs.contains(name)) tag.attrs[name] = decodeEntities(value);
  }
  tag.end = i + 1;
  return tag;
}

// `ref` against the page address; nullopt unless the result is an http(s) link.
std::optional<std::string> resolved(std::string_view base, std::string_view ref) {
  // The parsed results are views into these two strings, so both must stay alive until resolve()
  // has run.
  const std::string baseText = uriText(base);
  const std::string refText = uriText(ref);
  auto b = urls::parse_uri(baseText);
  auto r = urls::parse_uri_reference(refText);
  if (!b || !r) return std::nullopt;
  urls::url out;
  if (!urls::resolve(*b, *r, out)) return std::nullopt;
  out.remove_fragment();
  std::string text(out.buffer());
  // Checked after resolving because an absolute reference brings its own scheme and host in place
  // of the page's. The length limit likewise applies to the full address, not to the short
  // reference.
  if (!webLink(text) || text.size() > kMaxRelayedLink) return std::nullopt;
  return text;
}

// An inline PNG icon ("data:image/png;base64,…") small enough to draw.
std::string inlineIcon(std::string_view href) {
  constexpr std::string_view kPrefix = "data:image/png;base64,";
  // The prefix is compared without regard to case, and a href with nothing after it is refused.
  if (href.size() <= kPrefix.size() || lowerAscii(href.substr(0, kPrefix.size())) != kPrefix) return {};
  const std::string_view data = href.substr(kPrefix.size());
  // The length is tested before decoding, so an oversized icon costs no decoding work.
  if (data.size() > kMaxPreviewIconBase64) return {};
  auto bytes = base64Decode(data);
  // The decoded bytes must themselves be a PNG, whatever the prefix says. They serve for this
  // check alone; the Base64 text is what gets returned.
  if (!bytes || attachmentMediaType(*bytes) != "image/png") return {};
  return std::string(data);
}

}  // namespace

boost::json::object previewJson(const LinkPreview& preview) {
  boost::json::object o;
  if (!preview.site.empty()) o["site"] = preview.site;
  if (!preview.title.empty()) o["title"] = preview.title;
  if (!preview.icon.empty()) o["icon"] = preview.icon;
  if (!preview.image.empty()) o["image"] = preview.image;
  if (!preview.video.empty()) o["video"] = preview.video;
  return o;
}

// The values are matched to LinkPreview's members by position, so this order must follow the
// struct, and the keys must stay those written by previewJson().
LinkPreview previewFromJson(const boost::json::object& o) {
  return {getString(o, "site"), getString(o, "title"), getString(o, "icon"), getString(o, "image"), getString(o, "video")};
}

std::optional<std::string> firstWebLink(std::string_view text) {
  const std::string lower = lowerAscii(text);
  std::size_t from = 0;
  while (from < lower.size()) {
    const auto http = lower.find("http", from);
    if (http == std::string::npos) return std::nullopt;
    // Moves past this "http" before any test below, so every continue makes progress and a
    // rejected candidate does not hide a later link.
    from = http + 4;
    std::size_t i = http + 4;
    if (i < lower.size() && lower[i] == 's') ++i;
    if (lower.compare(i, 3, "://") != 0) continue;
    // Not the tail of a longer word ("xhttp://").
    if (http > 0 && (std::isalnum(static_cast<unsigned char>(lower[http - 1])) != 0 || lower[http - 1] == '/')) continue;
    std::size_t end = i + 3;
    // These quotes take several bytes in UTF-8, so they are compared as strings and not as single
    // characters.
    static constexpr std::string_view kStops[] = {"«", "»", "“", "”"};
    while (end < text.size()) {
      const char c = text[end];
      if (space(c) || c == '<' || c == '>' || c == '"' || c == '\'') break;
      bool stop = false;
      for (auto s : kStops) stop = stop || text.substr(end, s.size()) == s;
      if (stop) break;
      ++end;
    }
    std::string link(text.substr(http, end - http));
    // Sentence punctuation and brackets that close something opened before the link.
    for (;;) {
      if (link.empty()) break;
      const char last = link.back();
      if (link.ends_with("…")) {
        link.resize(link.size() - std::string_view("…").size());
        continue;
      }
      if (std::string_view(".,!?;:").find(last) != std::string_view::npos) {
        link.pop_back();
        continue;
      }
      const char open = last == ')' ? '(' : last == ']' ? '[' : last == '}' ? '{' : '\0';
      // A closing bracket goes only while it outnumbers its opening one. "/a_(b)" keeps its
      // bracket at one against one, while "/a_(b))." loses the dot and then the second bracket.
      if (open != '\0' && std::count(link.begin(), link.end(), last) > std::count(link.begin(), link.end(), open)) {
        link.pop_back();
        continue;
      }
      break;
    }
    // The text is cut from the original, so the path keeps its upper-case letters. A candidate
    // that fails here lets the search go on.
    if (webLink(link)) return link;
  }
  return std::nullopt;
}

LinkPreview linkOnlyPreview(std::string_view link) {
  LinkPreview p;
  const std::string text = uriText(link);
  auto parsed = urls::parse_uri(text);
  if (!parsed) return p;
  // The host as people read it (an IDN name as written in the link).
  std::string host = lowerAscii(parsed->host());
  if (host.starts_with("www.")) host.erase(0, 4);
  // The port stays in the name so that two servers on one host can be told apart, such as
  // "localhost:3000" and "localhost:8080".
  if (parsed->has_port()) host += ":" + std::string(parsed->port());
  // host() returns percent escapes decoded, so its bytes need not be UTF-8; in that case the site
  // stays empty.
  if (utf8Length(host)) p.site = host;
  return p;
}

LinkPreview previewOfPage(std::string_view link, std::string_view contentType, std::string_view body,
                          std::string_view relayOrigin) {
  // Starting from the link's own preview means that a resource of another type, or a page without
  // a site name, still shows its host.
  LinkPreview p = linkOnlyPreview(link);
  const std::string type = lowerAscii(contentType.substr(0, contentType.find(';')));
  // The leading bytes decide whether this is a picture, before the declared content type is looked
  // at.
  if (attachmentMediaType(asBytes(body.substr(0, kMediaSniffLength))).starts_with("image/")) {
    // A link straight to a picture: the picture is the preview.
    return LinkPreview{{}, {}, {}, mediaRelayAddress(relayOrigin, "preview", link), {}};
  }
  if (type != "text/html" && type != "application/xhtml+xml") return p;

  std::map<std::string, std::string> meta;
  std::string title;
  std::string icon;
  for (std::size_t at = body.find('<'); at != std::string_view::npos; at = body.find('<', at + 1)) {
    auto tag = readTag(body, at);
    if (!tag) continue;
    if (tag->name == "meta") {
      // "property" is preferred over "name". A tag with neither gives an empty key and is skipped,
      // and the first tag with a given key is the one kept.
      std::string key = lowerAscii(tag->attrs.contains("property") ? tag->attrs["property"] : tag->attrs["name"]);
      if (!key.empty() && tag->attrs.contains("content") && !meta.contains(key)) meta[key] = tag->attrs["content"];
    } else if (tag->name == "link" && icon.empty()) {
      // The added spaces make this a whole-word match: "shortcut icon" counts, "apple-touch-icon"
      // does not. If inlineIcon() refuses the href, icon stays empty and a later link tag gets its
      // turn.
      const std::string rel = " " + lowerAscii(tag->attrs["rel"]) + " ";
      if (rel.find(" icon ") != std::string::npos) icon = inlineIcon(tag->attrs["href"]);
    } else if (tag->name == "title" && title.empty()) {
      // The search for the closing tag covers 4096 bytes; a title that is not closed within them
      // is ignored. The offset found is then used as a length in the original body.
      const std::string lower = lowerAscii(body.substr(tag->end, 4096));
      const auto close = lower.find("</title");
      if (close != std::string::npos) title = decodeEntities(body.substr(tag->end, close));
    } else if (tag->name == "body") {
      break;  // what a preview needs is in the head
    }
    // Puts the scan on the tag's '>', so the next find() starts right after it and a '<' inside an
    // attribute value is not taken for a tag.
    at = tag->end - 1;
  }
  // The order of the keys sets the preference, not the order in the page, and a key with empty
  // content falls through to the next one.
  auto first = [&meta](std::initializer_list<std::string_view> keys) {
    for (auto k : keys) {
      if (auto it = meta.find(std::string(k)); it != meta.end() && !it->second.empty()) return it->second;
    }
    return std::string();
  };
  if (auto site = cleanText(first({"og:site_name"})); !site.empty()) p.site = site;
  p.title = cleanText(first({"og:title", "twitter:title"}));
  if (p.title.empty()) p.title = cleanText(title);
  p.icon = icon;
  // Clients load pictures only through the relay, and the relay fetches only loopback hosts.
  if (auto image = resolved(link, first({"og:image:secure_url", "og:image:url", "og:image", "twitter:image"}));
      image && loopbackLink(*image)) {
    p.image = mediaRelayAddress(relayOrigin, "preview", *image);
  }
  if (auto video = resolved(link, first({"og:video:secure_url", "og:video:url", "og:video"}))) p.video = *video;
  return p;
}

// thread_ is the last member declared, so the mutex, queue and stop flag already exist when run()
// starts using them.
LinkPreviewer::LinkPreviewer(LoopbackFetcher& fetcher, Origin origin, Done done)
    : fetcher_(fetcher), origin_(std::move(origin)), done_(std::move(done)), thread_([this] { run(); }) {}

LinkPreviewer::~LinkPreviewer() { stop(); }

bool LinkPreviewer::request(PreviewRequest request) {
  {
    std::lock_guard lock(mu_);
    // The limit counts waiting requests; the one being made has already left the queue.
    if (stopping_ || queue_.size() >= kPreviewQueue) return false;
    queue_.push_back(std::move(request));
  }
  cv_.notify_one();
  return true;
}

void LinkPreviewer::stop() {
  {
    std::lock_guard lock(mu_);
    if (stopping_ && !thread_.joinable()) return;
    // Set under the mutex so that the worker cannot miss it between testing its condition and
    // going to sleep.
    stopping_ = true;
    queue_.clear();
  }
  cv_.notify_all();
  // A preview in progress is not interrupted, so this can wait for its fetch and its callback. The
  // callback must not call stop(), since a thread cannot join itself.
  if (thread_.joinable()) thread_.join();
}

LinkPreview LinkPreviewer::make(const std::string& link) {
  if (!loopbackLink(link)) return linkOnlyPreview(link);
  auto page = fetcher_.get(link, kMaxPreviewPageBytes, kPreviewTimeLimit, "text/html, image/*;q=0.8");
  if (!page || page->status != 200) return linkOnlyPreview(link);
  // The origin is asked for anew for each fetched page, on the worker thread.
  return previewOfPage(link, page->contentType, page->body, origin_());
}

void LinkPreviewer::run() {
  for (;;) {
    PreviewRequest next;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // Tested before the queue is touched, because stop() wakes the worker with the queue empty.
      if (stopping_) return;
      next = std::move(queue_.front());
      queue_.pop_front();
    }
    // The lock is released by now, so request() can add work during a slow fetch or callback. An
    // empty preview is dropped silently, so callers cannot count on one callback per request.
    const LinkPreview preview = make(next.link);
    if (!preview.empty()) done_(next, preview);
  }
}

}  // namespace mervik::devserver
