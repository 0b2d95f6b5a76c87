#pragma once
// The address check of the share screen: an address is letters, digits and
// . _ % + - before the at sign, letters, digits, dots and hyphens after it,
// then a dot and at least two letters at the end. The whole address must
// match, after spaces and tabs are taken off both ends.
#include <optional>
#include <string>
#include <vector>

namespace pm {

class EmailParser {
public:
    // The expression every address must match as a whole.
    static constexpr const char* kEmailPattern = R"([A-Z0-9a-z._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,})";

    // Whether one address (taken as it is) matches the whole expression.
    static bool isValidEmail(const std::string& address);
    // The text without spaces and tabs at either end (line breaks stay).
    static std::string trimmed(const std::string& text);

    // The trimmed addresses when every one of them passes, else an empty
    // list. An empty input gives an empty list.
    std::vector<std::string> validEmails(const std::vector<std::string>& addresses) const;
    // Splits the text at every "," and sets validEmails to the trimmed parts
    // when every part passes, else to an empty list.
    void parse(const std::string& text);
    // The result of the last parse; none before the first.
    const std::optional<std::vector<std::string>>& validEmails() const { return validEmails_; }

private:
    std::optional<std::vector<std::string>> validEmails_;
};

}  // namespace pm
