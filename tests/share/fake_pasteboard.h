#pragma once
// A clipboard that keeps what is put on it: the texts since it was last
// cleared, and how many times it was cleared.
#include <string>
#include <vector>

#include "share/share_services.h"

namespace pm::test {

class FakePasteboard final : public Pasteboard {
public:
    std::vector<std::string> texts;
    int clears = 0;
    void clearContents() override {
        ++clears;
        texts.clear();
    }
    void setString(const std::string& text) override { texts.push_back(text); }
};

}  // namespace pm::test
