/*
 * Builds a comparison key from UTF-8 text: case is folded and combining marks are dropped, so
 * accented and plain letters match.
 */
#include "library/search_key.h"

#include <QString>

namespace pm {

std::string searchKey(const std::string& text) {
    // Plain ASCII needs no decomposition: fold it directly.
    bool ascii = true;
    for (unsigned char c : text)
        if (c >= 0x80) {
            ascii = false;
            break;
        }
    // On pure ASCII only A–Z change, and every other byte is kept.
    if (ascii) {
        std::string out = text;
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    }
    // NFKD splits accented letters and compatibility forms: "é" becomes "e" plus a combining
    // accent, and the ligature "ﬁ" becomes "fi".
    const QString decomposed =
        QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).normalized(QString::NormalizationForm_KD);
    QString kept;
    kept.reserve(decomposed.size());
    for (QChar c : decomposed) {
        const auto category = c.category();
        if (category == QChar::Mark_NonSpacing || category == QChar::Mark_SpacingCombining ||
            category == QChar::Mark_Enclosing)
            continue;
        kept.append(c);
    }
    // After the marks are removed, the text is case-folded and recomposed to NFC, then converted
    // back to UTF-8.
    return kept.toCaseFolded().normalized(QString::NormalizationForm_C).toStdString();
}

}  // namespace pm
