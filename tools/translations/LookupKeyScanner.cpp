/*
 * Finds lookup keys by matching token patterns, without parsing scopes or types. Lexer reduces the
 * source to identifiers, decoded string literals and punctuation; serviceNames then collects the
 * variables bound to the service, and findLookupKeys walks the same tokens once more to recognise
 * calls. Since scopes are unknown, a bound name counts in the whole source, even ahead of its
 * declaration. A call is reported only when literalArgument can join its first argument from plain
 * literals.
 */
#include "LookupKeyScanner.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <optional>

namespace veltrin::translations {
namespace {

// Comments, numbers and character literals leave no token.
enum class TokenKind { identifier, literal, punctuation };

struct Token {
    TokenKind kind;
    std::string text;  // a literal's decoded bytes
    int line;
};

// Bytes from 0x80 up count as well, so a name in UTF-8 stays one token. The parameter is unsigned
// because isalnum is undefined for negative values.
bool identifierChar(unsigned char c) { return std::isalnum(c) || c == '_' || c >= 0x80; }

// The caller must have checked isxdigit. For example, B becomes b, and 'b' - 'a' + 10 is 11.
uint32_t hexValue(char c) {
    if (c >= '0' && c <= '9') return uint32_t(c - '0');
    return uint32_t(std::tolower(static_cast<unsigned char>(c)) - 'a' + 10);
}

// Picks the shortest UTF-8 form by range. For 0xE9 the two-byte branch gives 0xC0 | 3 = 0xC3 and
// 0x80 | 0x29 = 0xA9.
void appendUtf8(std::string& out, uint32_t codePoint) {
    if (codePoint < 0x80) {
        out += char(codePoint);
    } else if (codePoint < 0x800) {
        out += char(0xC0 | (codePoint >> 6));
        out += char(0x80 | (codePoint & 0x3F));
    } else if (codePoint < 0x10000) {
        out += char(0xE0 | (codePoint >> 12));
        out += char(0x80 | ((codePoint >> 6) & 0x3F));
        out += char(0x80 | (codePoint & 0x3F));
    } else {
        out += char(0xF0 | (codePoint >> 18));
        out += char(0x80 | ((codePoint >> 12) & 0x3F));
        out += char(0x80 | ((codePoint >> 6) & 0x3F));
        out += char(0x80 | (codePoint & 0x3F));
    }
}

// Goes through the source once: m_pos only moves forward, so a second call of tokens would return
// nothing. Whatever moves m_pos past a line feed must also raise m_line, or later line numbers
// would be too low.
class Lexer {
public:
    explicit Lexer(std::string_view source) : m_source(source) {}

    // The order of the branches matters. Comments are tried before punctuation, or their slashes
    // would become tokens, and digits before identifiers, because identifierChar accepts digits
    // too. Each branch must move m_pos forward, otherwise the loop would not end.
    std::vector<Token> tokens() {
        std::vector<Token> result;
        while (m_pos < m_source.size()) {
            const unsigned char c = m_source[m_pos];
            if (c == '\n') {
                ++m_line;
                ++m_pos;
            } else if (std::isspace(c)) {
                ++m_pos;
            } else if (startsWith("//")) {
                while (m_pos < m_source.size() && m_source[m_pos] != '\n') ++m_pos;
            } else if (startsWith("/*")) {
                const size_t end = m_source.find("*/", m_pos + 2);
                advanceTo(end == std::string_view::npos ? m_source.size() : end + 2);
            } else if (c == '"') {
                // Pushed before its text is read, so the token keeps the line it starts on even if
                // a line splice inside raises m_line.
                result.push_back({TokenKind::literal, "", m_line});
                result.back().text = quotedText('"');
            } else if (c == '\'') {
                // Read and dropped, so that the quote in '"' does not open a string.
                quotedText('\'');
            } else if (std::isdigit(c) || (c == '.' && m_pos + 1 < m_source.size() && std::isdigit(m_source[m_pos + 1]))) {
                number();
            } else if (identifierChar(c)) {
                identifierOrPrefixedLiteral(result);
            } else if (startsWith("::")) {
                // Kept as one token because the patterns compare it as one. Other operators are
                // split into single characters, so an arrow arrives as - followed by >.
                result.push_back({TokenKind::punctuation, "::", m_line});
                m_pos += 2;
            } else {
                result.push_back({TokenKind::punctuation, std::string(1, char(c)), m_line});
                ++m_pos;
            }
        }
        return result;
    }

private:
    bool startsWith(std::string_view s) const { return m_source.substr(m_pos).starts_with(s); }

    void advanceTo(size_t end) {
        for (; m_pos < end; ++m_pos) {
            if (m_source[m_pos] == '\n') ++m_line;
        }
    }

    // A pp-number, so that digit separators (1'000) are not taken for character literals.
    void number() {
        while (m_pos < m_source.size()) {
            const char c = m_source[m_pos];
            const char previous = m_source[m_pos - 1];
            // A sign belongs to the number only right after an exponent letter: 1e-5 is a single
            // number, while the minus in 1-5 ends it.
            if (identifierChar(c) || c == '.' || (c == '\'' && m_pos + 1 < m_source.size() && identifierChar(m_source[m_pos + 1])) ||
                ((c == '+' || c == '-') && (previous == 'e' || previous == 'E' || previous == 'p' || previous == 'P'))) {
                ++m_pos;
            } else {
                break;
            }
        }
    }

    // Reads a whole word first and then decides by the character behind it. In u8R"(x)" the word
    // is u8R, so raw is true and the encoding is u8; in NAME"x" the word is no prefix, so it
    // becomes an identifier and the quote is left for the next round of tokens.
    void identifierOrPrefixedLiteral(std::vector<Token>& result) {
        const size_t start = m_pos;
        while (m_pos < m_source.size() && identifierChar(m_source[m_pos])) ++m_pos;
        const std::string_view word = m_source.substr(start, m_pos - start);
        const bool atQuote = m_pos < m_source.size() && m_source[m_pos] == '"';
        constexpr std::array<std::string_view, 4> encodings = {"L", "u", "U", "u8"};
        const bool raw = word.ends_with('R');
        const std::string_view encoding = raw ? word.substr(0, word.size() - 1) : word;
        const bool prefix = encoding.empty() ||
                            std::find(encodings.begin(), encodings.end(), encoding) != encodings.end();
        // A literal with an encoding leaves the punctuation token "literal", at which
        // literalArgument gives up, so such a call is not reported.
        if (atQuote && prefix && (raw || !encoding.empty())) {
            // Taken before the text is read, because a raw literal can span several lines.
            const int line = m_line;
            std::string text = raw ? rawText() : quotedText('"');
            // Only plain literals can be keys; others are read past so their contents stay text.
            if (encoding.empty()) result.push_back({TokenKind::literal, std::move(text), line});
            else result.push_back({TokenKind::punctuation, "literal", line});
            return;
        }
        result.push_back({TokenKind::identifier, std::string(word), m_line});
    }

    // At the opening quote; returns the decoded contents and skips a user-defined suffix ("…"sv).
    std::string quotedText(char quote) {
        std::string out;
        ++m_pos;
        while (m_pos < m_source.size() && m_source[m_pos] != quote) {
            const char c = m_source[m_pos];
            // The line feed is left unread so that tokens counts it.
            if (c == '\n') break;  // unterminated: stop at the end of the line
            if (c != '\\') {
                out += c;
                ++m_pos;
                continue;
            }
            ++m_pos;
            // A backslash as the very last character ends the text here, since escape reads the
            // next character without checking.
            if (m_pos >= m_source.size()) break;
            escape(out);
        }
        if (m_pos < m_source.size() && m_source[m_pos] == quote) ++m_pos;
        while (m_pos < m_source.size() && identifierChar(m_source[m_pos])) ++m_pos;
        return out;
    }

    // After the backslash.
    void escape(std::string& out) {
        // Needs at least one character left, which quotedText has checked.
        const char c = m_source[m_pos++];
        switch (c) {
            case 'n': out += '\n'; return;
            case 't': out += '\t'; return;
            case 'r': out += '\r'; return;
            case 'a': out += '\a'; return;
            case 'b': out += '\b'; return;
            case 'f': out += '\f'; return;
            case 'v': out += '\v'; return;
            case '\n': ++m_line; return;  // line splice
            // Takes as many hex digits as follow: \x41 gives 4 * 16 + 1 = 65, the letter A.
            case 'x': {
                uint32_t value = 0;
                while (m_pos < m_source.size() && std::isxdigit(static_cast<unsigned char>(m_source[m_pos]))) {
                    value = value * 16 + hexValue(m_source[m_pos++]);
                }
                out += char(value & 0xFF);
                return;
            }
            case 'u':
            case 'U': {
                const size_t digits = c == 'u' ? 4 : 8;
                uint32_t value = 0;
                for (size_t i = 0; i < digits && m_pos < m_source.size() &&
                                   std::isxdigit(static_cast<unsigned char>(m_source[m_pos]));
                     ++i) {
                    value = value * 16 + hexValue(m_source[m_pos++]);
                }
                appendUtf8(out, value);
                return;
            }
            default:
                if (c >= '0' && c <= '7') {
                    // At most three octal digits in all: \101 gives (1 * 8 + 0) * 8 + 1 = 65,
                    // again the letter A.
                    uint32_t value = uint32_t(c - '0');
                    for (int i = 0; i < 2 && m_pos < m_source.size() && m_source[m_pos] >= '0' && m_source[m_pos] <= '7'; ++i) {
                        value = value * 8 + uint32_t(m_source[m_pos++] - '0');
                    }
                    out += char(value & 0xFF);
                    return;
                }
                out += c;  // \" \' \\ \?
        }
    }

    // At the opening quote of R"delimiter( … )delimiter".
    std::string rawText() {
        // What stands between the quote and this parenthesis is the delimiter, which may be empty.
        const size_t open = m_source.find('(', m_pos);
        if (open == std::string_view::npos) {
            advanceTo(m_source.size());
            return {};
        }
        // Appended piece by piece: GCC 12 warns (wrongly) about ")" + std::string(…).
        std::string closing(")");
        closing.append(m_source.substr(m_pos + 1, open - m_pos - 1)).append("\"");
        // Looks for the complete closing sequence, so a shorter one stays part of the text:
        // R"x(a)"b)x" has the closing )x" and the contents a)"b. Backslashes are copied as they
        // are.
        const size_t close = m_source.find(closing, open + 1);
        const size_t end = close == std::string_view::npos ? m_source.size() : close;
        std::string out(m_source.substr(open + 1, end - open - 1));
        // advanceTo counts the line feeds inside the text, which keeps the lines of later tokens
        // right.
        advanceTo(close == std::string_view::npos ? m_source.size() : close + closing.size());
        while (m_pos < m_source.size() && identifierChar(m_source[m_pos])) ++m_pos;
        return out;
    }

    // Not owned: the source must outlive the lexer, but the tokens hold their own copies.
    std::string_view m_source;
    size_t m_pos = 0;
    int m_line = 1;
};

// The kind is compared too, so a literal whose text is "(" is not taken for a parenthesis.
bool is(const Token& token, TokenKind kind, std::string_view text) {
    return token.kind == kind && token.text == text;
}

using Pattern = std::vector<std::pair<TokenKind, std::string_view>>;

// Gives false when the pattern would run past the last token, so callers may pass an index near or
// beyond the end.
bool matches(const std::vector<Token>& tokens, size_t at, const Pattern& pattern) {
    if (at + pattern.size() > tokens.size()) return false;
    for (size_t k = 0; k < pattern.size(); ++k) {
        if (!is(tokens[at + k], pattern[k].first, pattern[k].second)) return false;
    }
    return true;
}

const Pattern sharedService = {
    {TokenKind::identifier, "Localization"}, {TokenKind::punctuation, "::"}, {TokenKind::identifier, "shared"},
    {TokenKind::punctuation, "("},           {TokenKind::punctuation, ")"},
};
const Pattern stringCall = {
    {TokenKind::punctuation, "."}, {TokenKind::identifier, "string"}, {TokenKind::punctuation, "("}};

// Names bound to the service in this file: `const Localization& texts = Localization::shared();`.
std::vector<std::string> serviceNames(const std::vector<Token>& tokens) {
    std::vector<std::string> names;
    // The namespace in front of the service is optional in a binding.
    const Pattern qualified = {{TokenKind::identifier, "veltrin"}, {TokenKind::punctuation, "::"}};
    for (size_t i = 0; i + 2 < tokens.size(); ++i) {
        if (tokens[i].kind != TokenKind::identifier || !is(tokens[i + 1], TokenKind::punctuation, "=")) continue;
        size_t service = i + 2;
        if (matches(tokens, service, qualified)) service += qualified.size();
        // The semicolon must follow directly. In auto text = Localization::shared().string("x");
        // the name text holds a result and not the service, so it is not collected.
        const size_t end = service + sharedService.size();
        if (matches(tokens, service, sharedService) && end < tokens.size() &&
            is(tokens[end], TokenKind::punctuation, ";")) {
            names.push_back(tokens[i].text);
        }
    }
    return names;
}

// At the first token after "string(": the joined literals when the argument is made only of
// them and ends at `end` (")" for the service; "," too for a helper that fills a format).
std::optional<std::string> literalArgument(const std::vector<Token>& tokens, size_t at, bool formatFollows = false) {
    std::string key;
    size_t j = at;
    // Adjacent literals are joined as the language does: "Save" " as" becomes "Save as".
    for (; j < tokens.size() && tokens[j].kind == TokenKind::literal; ++j) key += tokens[j].text;
    // Nothing is returned when the argument does not begin with a literal or the tokens run out
    // behind it.
    if (j == at || j >= tokens.size()) return std::nullopt;
    if (!is(tokens[j], TokenKind::punctuation, ")") && !(formatFollows && is(tokens[j], TokenKind::punctuation, ",")))
        return std::nullopt;
    return key;
}

// The files' own lookup helpers, called as free functions: lookedUp(key) and translated(key)
// or translated(key, {values}), and their counted forms lookedUpCount(key, n) and
// translatedCount(key, n, {values}).
bool isHelperCall(const std::vector<Token>& tokens, size_t i) {
    static constexpr std::string_view helpers[] = {"lookedUp", "translated", "lookedUpCount", "translatedCount"};
    if (tokens[i].kind != TokenKind::identifier ||
        std::find(std::begin(helpers), std::end(helpers), tokens[i].text) == std::end(helpers))
        return false;
    // Member calls are ruled out, both with a dot and with an arrow, which is two tokens here. A
    // call qualified with :: still counts.
    const bool member = i > 0 && (is(tokens[i - 1], TokenKind::punctuation, ".") ||
                                  (i > 1 && is(tokens[i - 1], TokenKind::punctuation, ">") &&
                                   is(tokens[i - 2], TokenKind::punctuation, "-")));
    if (member) return false;
    return i + 1 < tokens.size() && is(tokens[i + 1], TokenKind::punctuation, "(");
}

}  // namespace

// Keys come out in source order and repeated ones are kept, each with the line of its call's first
// token.
std::vector<LookupKey> findLookupKeys(std::string_view source) {
    const std::vector<Token> tokens = Lexer(source).tokens();
    const std::vector<std::string> names = serviceNames(tokens);
    std::vector<LookupKey> keys;
    for (size_t i = 0; i < tokens.size(); ++i) {
        if (isHelperCall(tokens, i)) {
            // Index i + 2 is the token behind the name and its parenthesis, which isHelperCall has
            // just confirmed. The loop still steps by one token, so a lookup nested in the
            // arguments is found as well.
            if (auto key = literalArgument(tokens, i + 2, true)) keys.push_back({std::move(*key), tokens[i].line});
            continue;
        }
        // Localization::shared().string(…) or name.string(…)
        size_t receiverEnd = 0;
        // Both ways of naming the service end in the same check: receiverEnd is the index just
        // behind the receiver, where .string( must begin.
        if (matches(tokens, i, sharedService)) {
            receiverEnd = i + sharedService.size();
        } else if (tokens[i].kind == TokenKind::identifier &&
                   std::find(names.begin(), names.end(), tokens[i].text) != names.end()) {
            receiverEnd = i + 1;
        } else {
            continue;
        }
        if (!matches(tokens, receiverEnd, stringCall)) continue;
        if (auto key = literalArgument(tokens, receiverEnd + stringCall.size())) {
            keys.push_back({std::move(*key), tokens[i].line});
        }
    }
    return keys;
}

}  // namespace veltrin::translations
