#pragma once
// Errors as values: a chain of messages, outermost first.
//
// A step wraps its own context ("open {}", "read {}") around the cause it got,
// and whoever shows the error to a person shows the outermost message; the
// causes stay in the chain for logs and tests.

#include <expected>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace ostraval {

class Error {
public:
    Error() = default;
    explicit Error(std::string message) { chain_.push_back(std::move(message)); }

    // The operating system's error in the form "{} (os error {})".
    static Error os(int code);
    // From errno as it stands now.
    static Error last_os();

    // Wraps a context message around this error: it becomes the outermost one.
    Error context(std::string outer) const&;
    Error context(std::string outer) &&;
    // The file the failure is about, innermost, so the reply text stays the
    // system's message and the log line names the file.
    Error about(std::string path) const&;
    Error about(std::string path) &&;

    // The failure is the operating system's error `code`, whatever file its
    // chain names innermost.
    bool is_os(int code) const;

    // The outermost message: what a command shows as its error text.
    const std::string& message() const;
    // Every message, outermost first, joined by ": ".
    std::string full() const;
    const std::vector<std::string>& chain() const { return chain_; }

    friend bool operator==(const Error&, const Error&) = default;

private:
    std::vector<std::string> chain_;
};

// A result that nobody looked at is a failure that nobody saw: the compiler
// refuses to let one be dropped (cast to void where that is really meant).
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
public:
    using std::expected<T, Error>::expected;
    Result(const std::expected<T, Error>& other) : std::expected<T, Error>(other) {}
    Result(std::expected<T, Error>&& other) : std::expected<T, Error>(std::move(other)) {}

    friend bool operator==(const Result& a, const Result& b) {
        return static_cast<const std::expected<T, Error>&>(a) == static_cast<const std::expected<T, Error>&>(b);
    }
};

using Status = Result<void>;

inline std::unexpected<Error> fail(std::string message) {
    return std::unexpected<Error>(Error(std::move(message)));
}

template <class... Args>
std::unexpected<Error> fail(fmt::format_string<Args...> format, Args&&... args) {
    return std::unexpected<Error>(Error(fmt::format(format, std::forward<Args>(args)...)));
}

inline std::unexpected<Error> fail(Error error) {
    return std::unexpected<Error>(std::move(error));
}

inline std::unexpected<Error> fail_os(int code) { return std::unexpected<Error>(Error::os(code)); }

// Wraps a context message around the error of a failed result; passes success on.
template <class T>
Result<T> with_context(Result<T>&& result, std::string outer) {
    if (result) return std::move(result);
    return std::unexpected<Error>(std::move(result).error().context(std::move(outer)));
}

}  // namespace ostraval

// Keeps the happy path flat: evaluates a Result, returns its error from the
// enclosing function, or yields its value.
#define OSTRAVAL_CONCAT_INNER(a, b) a##b
#define OSTRAVAL_CONCAT(a, b) OSTRAVAL_CONCAT_INNER(a, b)
// One fresh name per expansion (__COUNTER__, expanded once as an argument),
// so a TRY nested in another TRY's expression never shadows it.
#define TRY(expr) OSTRAVAL_TRY_NAMED(expr, OSTRAVAL_CONCAT(try_result_, __COUNTER__))
#define OSTRAVAL_TRY_NAMED(expr, name)                                         \
    ({                                                                         \
        auto&& name = (expr);                                                  \
        if (!name)                                                             \
            return ::std::unexpected<::ostraval::Error>(::std::move(name).error()); \
        ::std::move(name).value();                                             \
    })

// As TRY, but wraps a context message (built only on failure) around the error.
#define TRY_CTX(expr, ...) OSTRAVAL_TRY_CTX_NAMED(expr, OSTRAVAL_CONCAT(try_result_, __COUNTER__), __VA_ARGS__)
#define OSTRAVAL_TRY_CTX_NAMED(expr, name, ...)                                \
    ({                                                                         \
        auto&& name = (expr);                                                  \
        if (!name)                                                             \
            return ::std::unexpected<::ostraval::Error>(                       \
                ::std::move(name).error().context(::fmt::format(__VA_ARGS__))); \
        ::std::move(name).value();                                             \
    })
