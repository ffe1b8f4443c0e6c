// Part of the C++ layer (olun/pc_sdk.hpp), not for inclusion of its own.
#ifndef OLUN_DETAIL_CALLBACK_HPP
#define OLUN_DETAIL_CALLBACK_HPP

#include <cstddef>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace olun {

// A callable that is moved, never copied: the session's callbacks. Takes any
// callable with that signature, move-only ones (a lambda that holds a
// std::unique_ptr) too; empty when made from nothing, nullptr, a null function
// pointer or an empty std::function.
template <typename Signature>
class Callback;

template <typename... Args>
class Callback<void(Args...)> {
public:
    Callback() noexcept = default;
    Callback(std::nullptr_t) noexcept {}
    template <typename F, typename D = std::decay_t<F>,
              typename = std::enable_if_t<!std::is_same_v<D, Callback> && std::is_invocable_v<D&, Args...>>>
    Callback(F&& f)
    {
        if constexpr (std::is_pointer_v<D> || std::is_member_pointer_v<D> || IsFunction<D>::value) {
            if (!f) return;
        }
        impl_.reset(new Holder<D>(std::forward<F>(f)));
    }

    explicit operator bool() const noexcept { return impl_ != nullptr; }
    // Only when not empty.
    void operator()(Args... args) const { impl_->Call(std::forward<Args>(args)...); }

private:
    template <typename T>
    struct IsFunction : std::false_type {
    };
    template <typename R, typename... A>
    struct IsFunction<std::function<R(A...)>> : std::true_type {
    };

    struct Base {
        virtual ~Base() = default;
        virtual void Call(Args... args) = 0;
    };
    template <typename F>
    struct Holder final : Base {
        template <typename G>
        explicit Holder(G&& g) : f(std::forward<G>(g))
        {
        }
        void Call(Args... args) override { std::invoke(f, std::forward<Args>(args)...); }
        F f;
    };

    std::unique_ptr<Base> impl_;
};

}  // namespace olun

#endif
