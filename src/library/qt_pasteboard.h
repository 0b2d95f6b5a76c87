#pragma once
// The system's clipboard through Qt (needs a QGuiApplication).
#include "share/share_services.h"

namespace pm {

class QtPasteboard final : public Pasteboard {
public:
    void clearContents() override;
    void setString(const std::string& text) override;
};

}  // namespace pm
