/*
 * Checks e-mail addresses typed as one comma-separated text. parse splits the text, validEmails
 * trims each part and checks it with isValidEmail against one shared compiled expression, and
 * parse stores the result. The first failing part empties the whole result.
 */
#include "share/sheet/email_parser.h"

#include <QRegularExpression>
#include <QString>

namespace pm {

namespace {

// Compiled once, on the first call, and shared by every later check.
const QRegularExpression& emailExpression() {
    // Anchored at both ends: a valid address inside a longer text does not
    // make the text an address.
    static const QRegularExpression expression(
        QRegularExpression::anchoredPattern(QString::fromLatin1(EmailParser::kEmailPattern)));
    return expression;
}

}  // namespace

bool EmailParser::isValidEmail(const std::string& address) {
    return emailExpression().match(QString::fromStdString(address)).hasMatch();
}

std::string EmailParser::trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

std::vector<std::string> EmailParser::validEmails(const std::vector<std::string>& addresses) const {
    std::vector<std::string> result;
    result.reserve(addresses.size());
    for (const auto& address : addresses) {
        auto t = trimmed(address);
        if (!isValidEmail(t)) return {};
        result.push_back(std::move(t));
    }
    return result;
}

void EmailParser::parse(const std::string& text) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        const auto comma = text.find(',', start);
        // Every comma makes a new part. An empty text gives one empty part, and a trailing comma
        // adds an empty part; either one fails the check.
        parts.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    validEmails_ = validEmails(parts);
}

}  // namespace pm
