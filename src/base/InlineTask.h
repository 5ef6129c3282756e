#pragma once
// InlineTask: a move-only callable taking no arguments, for work handed to a queue. A callable
// of up to `inlineBytes` (of ordinary alignment, with a move that cannot throw) lives inside
// the task, so that queuing it allocates nothing; a larger one is kept on the heap.
//
// Threads: a task is used by one thread at a time (it travels between threads with its queue).
// Errors: an empty task (default, nullptr, or made from an empty std::function or null function
// pointer) does nothing when called.

#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

namespace veltrin {

class InlineTask {
public:
    static constexpr size_t inlineBytes = 112;

    /// Whether a callable of type F is kept inside the task (no allocation).
    template <class F>
    static constexpr bool fitsInline = sizeof(F) <= inlineBytes && alignof(F) <= alignof(std::max_align_t) &&
                                       std::is_nothrow_move_constructible_v<F>;

    InlineTask() noexcept = default;
    InlineTask(std::nullptr_t) noexcept {}

    template <class F, class Stored = std::decay_t<F>,
              class = std::enable_if_t<!std::is_same_v<Stored, InlineTask> && std::is_invocable_v<Stored&>>>
    InlineTask(F&& callable) {  // NOLINT: converts like std::function does
        if constexpr (std::is_constructible_v<bool, const Stored&>) {
            if (!static_cast<bool>(callable)) return;
        }
        if constexpr (fitsInline<Stored>) {
            ::new (static_cast<void*>(m_storage)) Stored(std::forward<F>(callable));
            m_ops = &inlineOps<Stored>;
        } else {
            ::new (static_cast<void*>(m_storage)) Stored*(new Stored(std::forward<F>(callable)));
            m_ops = &heapOps<Stored>;
        }
    }

    InlineTask(InlineTask&& other) noexcept { take(other); }
    InlineTask& operator=(InlineTask&& other) noexcept {
        if (this != &other) {
            reset();
            take(other);
        }
        return *this;
    }
    InlineTask(const InlineTask&) = delete;
    InlineTask& operator=(const InlineTask&) = delete;
    ~InlineTask() { reset(); }

    explicit operator bool() const noexcept { return m_ops != nullptr; }

    void operator()() const {
        if (m_ops) m_ops->call(m_storage);
    }

    /// Destroys the callable (and what it captured) now; the task becomes empty.
    void reset() noexcept {
        if (m_ops) m_ops->destroy(m_storage);
        m_ops = nullptr;
    }

private:
    struct Ops {
        void (*call)(void* storage);
        void (*relocate)(void* from, void* to) noexcept;  // moves into `to`, destroys `from`
        void (*destroy)(void* storage) noexcept;
    };

    template <class F>
    static constexpr Ops inlineOps{
        [](void* storage) { (*std::launder(static_cast<F*>(storage)))(); },
        [](void* from, void* to) noexcept {
            F* source = std::launder(static_cast<F*>(from));
            ::new (to) F(std::move(*source));
            source->~F();
        },
        [](void* storage) noexcept { std::launder(static_cast<F*>(storage))->~F(); },
    };

    template <class F>
    static constexpr Ops heapOps{
        [](void* storage) { (**std::launder(static_cast<F**>(storage)))(); },
        [](void* from, void* to) noexcept { ::new (to) F*(*std::launder(static_cast<F**>(from))); },
        [](void* storage) noexcept { delete *std::launder(static_cast<F**>(storage)); },
    };

    void take(InlineTask& other) noexcept {
        if (!other.m_ops) return;
        other.m_ops->relocate(other.m_storage, m_storage);
        m_ops = other.m_ops;
        other.m_ops = nullptr;
    }

    const Ops* m_ops = nullptr;
    // Mutable like the target of std::function: a const task may run a mutable lambda.
    alignas(std::max_align_t) mutable unsigned char m_storage[inlineBytes];
};

}  // namespace veltrin
