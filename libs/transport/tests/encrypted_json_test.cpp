#include "brimvale/testing/error_text.hpp"
#include "brimvale/transport/encrypted_json.hpp"

#include "test_streams.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace brimvale::transport {
namespace {

struct Note {
  std::string text;
  std::uint32_t seq = 0;
  bool operator==(const Note&) const = default;
};

}  // namespace
}  // namespace brimvale::transport

template <>
struct brimvale::json::Record<brimvale::transport::Note> {
  static constexpr std::string_view name = "Note";
  static constexpr auto fields = std::tuple{json::field("text", &brimvale::transport::Note::text),
                                            json::field("seq", &brimvale::transport::Note::seq)};
};

namespace brimvale::transport {
namespace {

namespace asio = boost::asio;
using testing::RecordingWriteStream;
using testing::run;
using testing::ScriptedReadStream;

const std::array<std::uint8_t, 32> kKey{0xC0, 0xFF, 0xEE};

Bytes as_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

using brimvale::testing::error_text;

class EncryptedJson : public ::testing::Test {
 protected:
  // The wire of frames sealed in order under kKey.
  Bytes wire(const std::vector<Bytes>& plaintexts) {
    ChannelCipher sealer(kKey);
    RecordingWriteStream sink(io.get_executor());
    for (const auto& p : plaintexts) run(io, write_sealed_frame(sink, sealer, p));
    return sink.written();
  }
  asio::io_context io;
};

TEST_F(EncryptedJson, MessageIsOneCompactDocumentInOneFrame) {
  ChannelCipher sealer(kKey);
  RecordingWriteStream sink(io.get_executor());
  run(io, send_encrypted_json(sink, sealer, Note{"hi \"there\"", 7}));
  run(io, send_encrypted_json(sink, sealer, Note{"", 8}));

  ChannelCipher opener(kKey);
  ScriptedReadStream source(io.get_executor(), sink.written());
  EXPECT_EQ(run(io, read_sealed_frame(source, opener, 1000)),
            as_bytes(R"({"text":"hi \"there\"","seq":7})"));
  EXPECT_EQ(run(io, read_sealed_frame(source, opener, 1000)), as_bytes(R"({"text":"","seq":8})"));
}

TEST_F(EncryptedJson, TrailingBlanksAreAcceptedAnythingElseFailsAndTheStreamStaysInStep) {
  const Bytes stream = wire({
      as_bytes("{\"text\":\"a\",\"seq\":1} \t\r\n"),
      as_bytes("{\"text\":\"b\",\"seq\":2} x"),
      as_bytes("{\"text\":\"c\",\"seq\":3}"),
      as_bytes("not json"),
      as_bytes("{\"text\":\"d\",\"seq\":4}"),
  });
  ChannelCipher opener(kKey);
  ScriptedReadStream source(io.get_executor(), stream);
  const auto next = [&] { return run(io, recv_encrypted_json<Note>(source, opener, 1000)); };

  EXPECT_EQ(next(), (Note{"a", 1}));
  EXPECT_EQ(error_text(next).rfind("deserialize JSON from decrypted frame: trailing characters", 0), 0u);
  EXPECT_EQ(next(), (Note{"c", 3}));
  EXPECT_EQ(error_text(next).rfind("deserialize JSON from decrypted frame: ", 0), 0u);
  EXPECT_EQ(next(), (Note{"d", 4}));
  EXPECT_EQ(opener.counter(), 5u);
}

TEST_F(EncryptedJson, PlaintextLimitAppliesToTheSealedFrame) {
  std::string padded = R"({"text":"x","seq":1})";
  padded.resize(100, ' ');
  const Bytes stream = wire({as_bytes(padded), as_bytes(padded)});
  ChannelCipher opener(kKey);
  ScriptedReadStream source(io.get_executor(), stream);
  EXPECT_EQ(run(io, recv_encrypted_json<Note>(source, opener, 100)), (Note{"x", 1}));
  EXPECT_EQ(error_text([&] { run(io, recv_encrypted_json<Note>(source, opener, 99)); }),
            "frame exceeds max_len: 116 > 115");
}

}  // namespace
}  // namespace brimvale::transport

namespace brimvale::transport {
namespace {

TEST_F(EncryptedJson, FileStreamLimitIsInclusive) {
  std::string padded = R"({"text":"big","seq":9})";
  padded.resize(kFileStreamMaxPlaintextBytes, ' ');
  ChannelCipher opener(kKey);
  ScriptedReadStream source(io.get_executor(), wire({as_bytes(padded)}));
  EXPECT_EQ(run(io, recv_encrypted_json<Note>(source, opener, kFileStreamMaxPlaintextBytes)),
            (Note{"big", 9}));
  ScriptedReadStream over(io.get_executor(), testing::frame_bytes(22'373'733, {}));
  EXPECT_EQ(error_text([&] {
              run(io, recv_encrypted_json<Note>(over, opener, kFileStreamMaxPlaintextBytes));
            }),
            "frame exceeds max_len: 22373733 > 22373732");
}

class InputEvents : public EncryptedJson {};

TEST_F(InputEvents, PlaintextOfExactly64KiBIsReadAndOneByteMoreIsRefusedUnread) {
  std::string padded = R"({"kind":"MouseMove","x":0.5,"y":0.25})";
  padded.resize(65'536, '\n');
  const Bytes stream = wire({as_bytes(padded)});
  ChannelCipher opener(kKey);
  ScriptedReadStream source(io.get_executor(), stream);
  EXPECT_EQ(run(io, recv_input_event(source, opener)),
            proto::InputEvent(proto::input_event::MouseMove{0.5f, 0.25f}));

  ScriptedReadStream over(io.get_executor(), testing::frame_bytes(65'553, Bytes(65'553, 0)));
  EXPECT_EQ(error_text([&] { run(io, recv_input_event(over, opener)); }),
            "frame exceeds max_len: 65553 > 65552");
  EXPECT_EQ(over.consumed(), 4u);
}

TEST_F(InputEvents, UndecodableEventIsReportedAndTheNextOneStillOpens) {
  const Bytes stream = wire({
      as_bytes(R"({"kind":"MouseMove","x":1,"y":1} ,)"),
      as_bytes(R"({"kind":"MouseMove","x":"left"})"),
      as_bytes(R"({"kind":"NoSuchEvent","whatever":[1,2]})"),
      as_bytes(R"({"kind":"SwapMarker"})"),
  });
  ChannelCipher opener(kKey);
  ScriptedReadStream source(io.get_executor(), stream, 3);
  const auto next = [&] { return run(io, recv_input_event(source, opener)); };
  EXPECT_EQ(error_text(next).rfind("deserialize JSON from decrypted frame: trailing characters", 0), 0u);
  EXPECT_EQ(error_text(next).rfind("deserialize JSON from decrypted frame: ", 0), 0u);
  EXPECT_EQ(next(), proto::InputEvent(proto::input_event::Unknown{}));
  EXPECT_EQ(next(), proto::InputEvent(proto::input_event::SwapMarker{}));
}

}  // namespace
}  // namespace brimvale::transport
