// The bound methods of attachments: sending and receiving through the file buffer, the local
// copies and the media cache.

#include "app/attachment_methods.hpp"

#include <boost/json/value.hpp>
#include <cstdint>
#include <string>

namespace mervik {

namespace {

Result<boost::json::value> none(const Result<void>& done) {
  if (!done) return fail(done.error());
  return nullptr;
}

Result<boost::json::value> text(const Result<std::string>& answer) {
  if (!answer) return fail(answer.error());
  return boost::json::value(*answer);
}

}  // namespace

void bindAttachmentMethods(BoundMethods& methods, const std::function<Result<Client*>()>& client) {
  using Args = const boost::json::array&;
  using Answer = Result<boost::json::value>;
  using Text = std::string;
  using Int = std::int64_t;
  // Every method here names the page's connection attempt first; the core checks it is live.
  methods.add("AttachmentBuffer", [client](Args args) -> Answer {
    auto in = bound::unpack<Text>(args);
    if (!in) return fail(in.error());
    auto core = client();
    if (!core) return fail(core.error());
    auto buffer = (*core)->AttachmentBuffer(std::get<0>(*in));
    if (!buffer) return fail(buffer.error());
    return boost::json::value(buffer->toJson());
  });
  methods.add("SendAttachment", [client](Args args) -> Answer {
    auto in = bound::unpack<Text, Text>(args);
    if (!in) return fail(in.error());
    auto core = client();
    if (!core) return fail(core.error());
    return text((*core)->SendAttachment(std::get<0>(*in), std::get<1>(*in)));
  });
  methods.add("SendDroppedDocument", [client](Args args) -> Answer {
    auto in = bound::unpack<Text, Text, Text, Int, Text>(args);
    if (!in) return fail(in.error());
    auto core = client();
    if (!core) return fail(core.error());
    auto& [attempt, room, name, size, data] = *in;
    return text((*core)->SendDroppedDocument(attempt, room, name, size, data));
  });
  methods.add("SendImageAttachment", [client](Args args) -> Answer {
    auto in = bound::unpack<Text, Text, Text, Text>(args);
    if (!in) return fail(in.error());
    auto core = client();
    if (!core) return fail(core.error());
    auto& [attempt, room, name, data] = *in;
    return text((*core)->SendImageAttachment(attempt, room, name, data));
  });
  methods.add("SendVoiceAttachment", [client](Args args) -> Answer {
    auto in = bound::unpack<Text, Text, Text>(args);
    if (!in) return fail(in.error());
    auto core = client();
    if (!core) return fail(core.error());
    auto& [attempt, room, data] = *in;
    return text((*core)->SendVoiceAttachment(attempt, room, data));
  });
  methods.add("SendChatImage", [client](Args args) -> Answer {
    auto in = bound::unpack<Text, Text, Text, Text, Text, Text>(args);
    if (!in) return fail(in.error());
    auto core = client();
    if (!core) return fail(core.error());
    auto& [attempt, room, name, data, tag, replyTo] = *in;
    return text((*core)->SendTaggedImage(attempt, room, name, data, tag, replyTo));
  });
  methods.add("SendAttachmentReply", [client](Args args) -> Answer {
    // Name, size and data are decoded only for the kinds that use them: the picked file brings
    // its own, so whatever the page passes there is ignored.
    using Any = boost::json::value;
    auto in = bound::unpack<Text, Text, Text, Text, Any, Any, Any>(args);
    if (!in) return fail(in.error());
    const Text& attempt = std::get<0>(*in);
    const Text& room = std::get<1>(*in);
    const Text& replyTo = std::get<2>(*in);
    const Text& kind = std::get<3>(*in);
    if (kind == "picker") {
      auto core = client();
      if (!core) return fail(core.error());
      return text((*core)->SendPickedAttachment(attempt, room, replyTo));
    }
    auto name = bound::text(args, 4);
    if (!name) return fail(name.error());
    auto size = bound::integer(args, 5);
    if (!size) return fail(size.error());
    auto data = bound::text(args, 6);
    if (!data) return fail(data.error());
    auto core = client();
    if (!core) return fail(core.error());
    if (kind == "image") return text((*core)->SendTaggedImage(attempt, room, *name, *data, "", replyTo));
    if (kind == "voice") return text((*core)->SendTaggedVoice(attempt, room, *data, "", replyTo));
    if (kind == "document") {
      return text((*core)->SendDroppedDocumentReply(attempt, room, *name, *size, *data, replyTo));
    }
    return fail("Неизвестный тип вложения");
  });
  methods.add("ReceiveAttachment", [client](Args args) -> Answer {
    auto in = bound::unpack<Text, Text, Int>(args);
    if (!in) return fail(in.error());
    auto core = client();
    if (!core) return fail(core.error());
    auto& [attempt, id, size] = *in;
    return none((*core)->ReceiveAttachment(attempt, id, size));
  });
  methods.add("CancelAttachment", [client](Args args) -> Answer {
    auto in = bound::unpack<Text, Text>(args);
    if (!in) return fail(in.error());
    auto core = client();
    if (!core) return fail(core.error());
    return none((*core)->CancelAttachment(std::get<0>(*in), std::get<1>(*in)));
  });
  methods.add("CancelAttachmentTransfer", [client](Args args) -> Answer {
    auto in = bound::unpack<Text, Text>(args);
    if (!in) return fail(in.error());
    auto core = client();
    if (!core) return fail(core.error());
    auto cancelled = (*core)->CancelAttachmentTransfer(std::get<0>(*in), std::get<1>(*in));
    if (!cancelled) return fail(cancelled.error());
    return boost::json::value(*cancelled);
  });
  methods.add("ResumeAttachmentDownload", [client](Args args) -> Answer {
    auto in = bound::unpack<Text, Text>(args);
    if (!in) return fail(in.error());
    auto core = client();
    if (!core) return fail(core.error());
    return none((*core)->ResumeAttachmentDownload(std::get<0>(*in), std::get<1>(*in)));
  });

  // Local copies and caches.
  methods.add("LocalAttachmentType", [client](Args args) -> Answer {
    auto in = bound::unpack<Text, Text>(args);
    if (!in) return fail(in.error());
    auto core = client();
    if (!core) return fail(core.error());
    return boost::json::value((*core)->LocalAttachmentType(std::get<0>(*in), std::get<1>(*in)));
  });
  methods.add("SaveAttachment", [client](Args args) -> Answer {
    auto in = bound::unpack<Text, Text, Text>(args);
    if (!in) return fail(in.error());
    auto core = client();
    if (!core) return fail(core.error());
    auto& [attempt, id, name] = *in;
    return none((*core)->SaveAttachment(attempt, id, name));
  });
  methods.add("LocalAttachmentSize", [client](Args args) -> Answer {
    auto in = bound::unpack<Text>(args);
    if (!in) return fail(in.error());
    auto core = client();
    if (!core) return fail(core.error());
    auto size = (*core)->LocalAttachmentSize(std::get<0>(*in));
    if (!size) return fail(size.error());
    return boost::json::value(*size);
  });
  methods.add("ClearLocalAttachments", [client](Args args) -> Answer {
    auto in = bound::unpack<Text>(args);
    if (!in) return fail(in.error());
    auto core = client();
    if (!core) return fail(core.error());
    return none((*core)->ClearLocalAttachments(std::get<0>(*in)));
  });
  methods.add("MediaCacheSize", [client](Args args) -> Answer {
    if (auto in = bound::expectCount(args, 0); !in) return fail(in.error());
    auto core = client();
    if (!core) return fail(core.error());
    auto size = (*core)->MediaCacheSize();
    if (!size) return fail(size.error());
    return boost::json::value(*size);
  });
  methods.add("ClearMediaCache", [client](Args args) -> Answer {
    if (auto in = bound::expectCount(args, 0); !in) return fail(in.error());
    auto core = client();
    if (!core) return fail(core.error());
    return none((*core)->ClearMediaCache());
  });
}

}  // namespace mervik
