// The code-session hub: how each event moves the snapshot, the broadcast's lag reporting
// and closing, the request slot, the cancel epoch, poisoned cells, and the relay updates.

#include <gtest/gtest.h>

#include <stdexcept>
#include <variant>

#include "pipe_test_support.hpp"
#include "win/session/code_session_hub.hpp"

namespace brimvale::host_service::win::session {
namespace {

using proto::CodeSessionPhase;

template <class T>
void poison(PoisonableMutex<T>& cell) {
  try {
    auto guard = cell.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
}

CodeSessionSnapshot full_snapshot() {
  return CodeSessionSnapshot{CodeSessionPhase::Paired, "123456789", "pw", "old message", "Ann", "555", "av"};
}

TEST(CodeSessionHub, StartsIdleEmptyAndAtEpochZero) {
  CodeSessionHub hub = new_code_session_hub();
  EXPECT_EQ(read_code_state(*hub.code_state), CodeSessionSnapshot{});
  EXPECT_EQ(take_code_request(*hub.code_request), std::nullopt);
  EXPECT_EQ(hub.cancel_epoch.borrow(), 0u);
  EXPECT_EQ(hub.code_events.receiver_count(), 0u);
  EXPECT_EQ(hub.cancel_epoch.receiver_count(), 0u);
}

TEST(CodeSessionHub, EachEventMovesTheSnapshot) {
  struct Case {
    const char* name;
    CodeSessionEvent event;
    CodeSessionSnapshot expected;  // starting from full_snapshot()
  };
  const Case cases[] = {
      {"connecting keeps code, password and viewer", code_event::Connecting{},
       {CodeSessionPhase::Connecting, "123456789", "pw", std::nullopt, "Ann", "555", "av"}},
      {"waiting sets the code, keeps the password, clears message and viewer",
       code_event::Waiting{"987654321", "111111111"},
       {CodeSessionPhase::Waiting, "987654321", "pw", std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
      {"paired replaces the viewer texts", code_event::Paired{"Bob", std::nullopt, "b.png"},
       {CodeSessionPhase::Paired, "123456789", "pw", std::nullopt, "Bob", std::nullopt, "b.png"}},
      {"reconnecting changes only the phase", code_event::Reconnecting{},
       {CodeSessionPhase::Reconnecting, "123456789", "pw", "old message", "Ann", "555", "av"}},
      {"idle clears all six texts", code_event::Idle{}, CodeSessionSnapshot{}},
      {"error sets the message", code_event::Error{"relay down"},
       {CodeSessionPhase::Error, "123456789", "pw", "relay down", "Ann", "555", "av"}},
  };
  for (const auto& c : cases) {
    CodeSessionHub hub = new_code_session_hub();
    *hub.code_state->lock() = full_snapshot();
    auto rx = hub.code_events.subscribe();
    publish_code_state(hub.code_events, *hub.code_state, c.event);
    EXPECT_EQ(read_code_state(*hub.code_state), c.expected) << c.name;
    auto got = rx.try_recv();
    ASSERT_TRUE(std::holds_alternative<CodeSessionEvent>(got)) << c.name;
    EXPECT_EQ(std::get<CodeSessionEvent>(got), c.event) << c.name;
  }
}

TEST(CodeSessionHub, PublishingWithoutReceiversStillUpdatesTheSnapshot) {
  CodeSessionHub hub = new_code_session_hub();
  publish_code_state(hub.code_events, *hub.code_state, code_event::Waiting{"123456789", std::nullopt});
  EXPECT_EQ(read_code_state(*hub.code_state)->code, "123456789");
  // A later subscriber sees only later events.
  auto rx = hub.code_events.subscribe();
  EXPECT_TRUE(std::holds_alternative<runtime::Empty>(rx.try_recv()));
}

TEST(CodeSessionHub, AReceiverFarBehindIsToldHowManyItLost) {
  CodeSessionHub hub = new_code_session_hub();
  auto rx = hub.code_events.subscribe();
  for (int i = 0; i < 70; ++i) {
    publish_code_state(hub.code_events, *hub.code_state, code_event::Error{std::to_string(i)});
  }
  auto first = rx.try_recv();
  ASSERT_TRUE(std::holds_alternative<runtime::Lagged>(first));
  EXPECT_EQ(std::get<runtime::Lagged>(first).skipped, 70u - kCodeEventsCapacity);
  // It goes on with the oldest event still held, and has all 64 of them.
  for (int i = 6; i < 70; ++i) {
    auto next = rx.try_recv();
    ASSERT_TRUE(std::holds_alternative<CodeSessionEvent>(next)) << i;
    EXPECT_EQ(std::get<CodeSessionEvent>(next), CodeSessionEvent(code_event::Error{std::to_string(i)}));
  }
  EXPECT_TRUE(std::holds_alternative<runtime::Empty>(rx.try_recv()));
}

TEST(CodeSessionHub, ReceiversSeeTheEndWhenNoSenderIsLeft) {
  std::optional<CodeSessionHub> hub(new_code_session_hub());
  auto rx = hub->code_events.subscribe();
  publish_code_state(hub->code_events, *hub->code_state, code_event::Idle{});
  hub.reset();
  EXPECT_TRUE(std::holds_alternative<CodeSessionEvent>(rx.try_recv()));
  EXPECT_TRUE(std::holds_alternative<runtime::Closed>(rx.try_recv()));
}

TEST(CodeSessionHub, RequestSlotTakesAndFillsOnlyWhenEmpty) {
  CodeSessionHub hub = new_code_session_hub();
  CodeSessionRequest first{"relay:1", "pw1"};
  CodeSessionRequest second{"relay:2", "pw2"};
  EXPECT_TRUE(fill_code_request_if_empty(*hub.code_request, first));
  EXPECT_FALSE(fill_code_request_if_empty(*hub.code_request, second));
  EXPECT_EQ(take_code_request(*hub.code_request), first);
  EXPECT_EQ(take_code_request(*hub.code_request), std::nullopt);
}

TEST(CodeSessionHub, TwoBumpsRaiseTheEpochByTwoAndAreOneChangeToAnIdleReceiver) {
  CodeSessionHub hub = new_code_session_hub();
  auto rx = hub.cancel_epoch.subscribe();
  bump_cancel_epoch(hub.cancel_epoch);
  bump_cancel_epoch(hub.cancel_epoch);
  EXPECT_TRUE(rx.has_changed());
  EXPECT_EQ(rx.borrow_and_update(), 2u);
  EXPECT_FALSE(rx.has_changed());
  // Bumps count whether or not anyone watches.
  CodeSessionHub lonely = new_code_session_hub();
  bump_cancel_epoch(lonely.cancel_epoch);
  EXPECT_EQ(lonely.cancel_epoch.borrow(), 1u);
}

TEST(CodeSessionHub, PoisonedCellsStayReadableButRefuseTheirWriters) {
  CodeSessionHub hub = new_code_session_hub();
  *hub.code_request->lock() = CodeSessionRequest{"relay:1", "pw"};
  poison(*hub.code_request);
  poison(*hub.code_state);
  EXPECT_TRUE(hub.code_request->lock().poisoned());
  EXPECT_TRUE(hub.code_request->lock()->has_value());

  auto expect_error = [](auto&& f, const std::string& text) {
    try {
      f();
      ADD_FAILURE() << "no error, expected " << text;
    } catch (const Error& e) {
      EXPECT_EQ(describe(e), text);
    }
  };
  expect_error([&] { take_code_request(*hub.code_request); }, "code_request mutex poisoned");
  expect_error([&] { fill_code_request_if_empty(*hub.code_request, CodeSessionRequest{}); },
               "code_request mutex poisoned");
  auto rx = hub.code_events.subscribe();
  expect_error([&] { publish_code_state(hub.code_events, *hub.code_state, code_event::Idle{}); },
               "code state cell poisoned");
  EXPECT_TRUE(std::holds_alternative<runtime::Empty>(rx.try_recv()));  // nothing was sent
  EXPECT_EQ(read_code_state(*hub.code_state), std::nullopt);
}

TEST(CodeSessionHub, RelayUpdatesPublishTheCodeAndTheViewer) {
  CodeSessionHub hub = new_code_session_hub();
  auto [status_tx, status_rx_initial] = runtime::watch_channel(HostStatus{});
  std::optional<OptText> recorded;
  RelayCodeBinding binding{hub.code_events, hub.code_state, status_tx, 3,
                           [&](const OptText& name) { recorded = name; }};
  auto rx = hub.code_events.subscribe();

  update_code_state_from_relay(binding, relay_code_update::Registered{"123456789", "999999999"});
  EXPECT_EQ(std::get<CodeSessionEvent>(rx.try_recv()),
            CodeSessionEvent(code_event::Waiting{"123456789", "999999999"}));

  update_code_state_from_relay(binding, relay_code_update::Viewer{"Ann", "555", std::nullopt});
  EXPECT_EQ(status_rx_initial.borrow(), (HostStatus{3, true, true}));
  EXPECT_EQ(recorded, OptText("Ann"));
  EXPECT_EQ(std::get<CodeSessionEvent>(rx.try_recv()), CodeSessionEvent(code_event::Paired{"Ann", "555", std::nullopt}));
  const auto snapshot = read_code_state(*hub.code_state);
  EXPECT_EQ(snapshot->status, CodeSessionPhase::Paired);
  EXPECT_EQ(snapshot->code, "123456789");

  // Without a reader of host_status the value is still stored, for a reader that comes later.
  auto lonely = runtime::watch_channel(HostStatus{});
  { auto gone = std::move(lonely.second); }
  auto lonely_tx = std::move(lonely.first);
  RelayCodeBinding unread{hub.code_events, hub.code_state, lonely_tx, 4, nullptr};
  update_code_state_from_relay(unread, relay_code_update::Viewer{"Bob", std::nullopt, std::nullopt});
  EXPECT_EQ(lonely_tx.borrow(), (HostStatus{4, true, true}));
}

}  // namespace
}  // namespace brimvale::host_service::win::session
