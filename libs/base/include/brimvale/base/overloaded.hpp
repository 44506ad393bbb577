#pragma once
// A visitor made of several lambdas: std::visit(Overloaded{[](A&) {...}, [](B&) {...}}, v).

namespace brimvale {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace brimvale
