#pragma once
// Letting go of one handle of a channel at a chosen moment, said by name: the moment a task's
// last sender goes decides when its readers see the end, so the code says where it happens
// rather than leaving it to the end of a scope.

#include <type_traits>
#include <utility>

namespace brimvale::runtime {

// "No more will come from here": `sender` (passed as std::move(x)) is dropped now; the channel
// ends for its receivers once every other sender has gone too.
template <class Sender>
  requires(!std::is_lvalue_reference_v<Sender>)
void done_sending(Sender&& sender) {
  [[maybe_unused]] const Sender dropped = std::move(sender);
}

// "Nobody reads here": `receiver` (passed as std::move(x)) is dropped now; senders find the
// channel closed once every other receiver has gone too.
template <class Receiver>
  requires(!std::is_lvalue_reference_v<Receiver>)
void done_reading(Receiver&& receiver) {
  [[maybe_unused]] const Receiver dropped = std::move(receiver);
}

}  // namespace brimvale::runtime
