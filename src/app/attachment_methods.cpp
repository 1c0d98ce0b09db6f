// The bound methods of attachments: sending and receiving through the file buffer, the local
// copies and the media cache.

#include "app/attachment_methods.hpp"

#include <boost/json/value.hpp>
#include <cstdint>
#include <string>

namespace mervik {

namespace {

using Text = std::string;
using Int = std::int64_t;
using Answer = Result<boost::json::value>;

// The page's image send: the core's tagged image send, the reply id as its one reply target.
Result<std::string> sendChatImage(Client& core, const Text& session, const Text& room, const Text& name,
                                  const Text& data, const Text& clientTag, const Text& replyTo) {
  return core.SendTaggedImage(session, room, name, data, clientTag, replyTo);
}

// A reply with an attachment of the kind named by argument 4. Name, size and data are decoded
// only for the kinds that use them: the picked file brings its own, so whatever the page passes
// there is ignored.
BoundMethods::Handler attachmentReply(ClientLookup client) {
  return [client = std::move(client)](const boost::json::array& args) -> Answer {
    using Any = boost::json::value;
    auto in = bound::unpack<Text, Text, Text, Text, Any, Any, Any>(args);
    if (!in) return fail(in.error());
    const Text& session = std::get<0>(*in);
    const Text& room = std::get<1>(*in);
    const Text& replyTo = std::get<2>(*in);
    const Text& kind = std::get<3>(*in);
    if (kind == "picker") {
      auto core = client();
      if (!core) return fail(core.error());
      return bound::answer((*core)->SendPickedAttachment(session, room, replyTo));
    }
    auto name = bound::text(args, 4);
    if (!name) return fail(name.error());
    auto size = bound::integer(args, 5);
    if (!size) return fail(size.error());
    auto data = bound::text(args, 6);
    if (!data) return fail(data.error());
    auto core = client();
    if (!core) return fail(core.error());
    if (kind == "image") return bound::answer((*core)->SendTaggedImage(session, room, *name, *data, "", replyTo));
    if (kind == "voice") return bound::answer((*core)->SendTaggedVoice(session, room, *data, "", replyTo));
    if (kind == "document") {
      return bound::answer((*core)->SendDroppedDocumentReply(session, room, *name, *size, *data, replyTo));
    }
    return fail("Неизвестный тип вложения");
  };
}

}  // namespace

void bindAttachmentMethods(BoundMethods& methods, const ClientLookup& client) {
  // Every method here names the page's connection attempt first; the core checks it is live.
  methods.add("AttachmentBuffer", clientMethod<Text>(client, &Client::AttachmentBuffer));
  methods.add("SendAttachment", clientMethod<Text, Text>(client, &Client::SendAttachment));
  methods.add("SendDroppedDocument", clientMethod<Text, Text, Text, Int, Text>(client, &Client::SendDroppedDocument));
  methods.add("SendImageAttachment", clientMethod<Text, Text, Text, Text>(client, &Client::SendImageAttachment));
  methods.add("SendVoiceAttachment", clientMethod<Text, Text, Text>(client, &Client::SendVoiceAttachment));
  methods.add("SendChatImage", clientMethod<Text, Text, Text, Text, Text, Text>(client, sendChatImage));
  methods.add("SendAttachmentReply", attachmentReply(client));
  methods.add("ReceiveAttachment", clientMethod<Text, Text, Int>(client, &Client::ReceiveAttachment));
  methods.add("CancelAttachment", clientMethod<Text, Text>(client, &Client::CancelAttachment));
  methods.add("CancelAttachmentTransfer", clientMethod<Text, Text>(client, &Client::CancelAttachmentTransfer));
  methods.add("ResumeAttachmentDownload", clientMethod<Text, Text>(client, &Client::ResumeAttachmentDownload));

  // Local copies and caches.
  methods.add("LocalAttachmentType", clientMethod<Text, Text>(client, &Client::LocalAttachmentType));
  methods.add("SaveAttachment", clientMethod<Text, Text, Text>(client, &Client::SaveAttachment));
  methods.add("LocalAttachmentSize", clientMethod<Text>(client, &Client::LocalAttachmentSize));
  methods.add("ClearLocalAttachments", clientMethod<Text>(client, &Client::ClearLocalAttachments));
  methods.add("MediaCacheSize", clientMethod<>(client, &Client::MediaCacheSize));
  methods.add("ClearMediaCache", clientMethod<>(client, &Client::ClearMediaCache));
}

}  // namespace mervik
