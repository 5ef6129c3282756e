#pragma once
// Sets or removes an environment variable for one scope, so that neither a test's own
// values nor the developer's settings reach the next test.

#include <cstdlib>
#include <optional>
#include <string>

namespace veltrin::test {

class ScopedEnvironment {
public:
    /// A null value removes the variable for the scope.
    ScopedEnvironment(std::string name, const char* value) : m_name(std::move(name)) {
        if (const char* old = std::getenv(m_name.c_str())) m_old = old;
        if (value) {
            ::setenv(m_name.c_str(), value, 1);
        } else {
            ::unsetenv(m_name.c_str());
        }
    }
    ScopedEnvironment(std::string name, const std::optional<std::string>& value)
        : ScopedEnvironment(std::move(name), value ? value->c_str() : nullptr) {}
    ~ScopedEnvironment() {
        if (m_old) {
            ::setenv(m_name.c_str(), m_old->c_str(), 1);
        } else {
            ::unsetenv(m_name.c_str());
        }
    }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    std::string m_name;
    std::optional<std::string> m_old;
};

}  // namespace veltrin::test
