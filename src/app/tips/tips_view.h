#pragma once
// The popover's tips area: one tip at a time with its link, and a button that
// moves to the next tip or, on the last one, closes the area.
#include <QWidget>
#include <memory>

#include "app/tips/tips.h"

class QStackedWidget;

namespace pm {

class CustomButton;
class LinkField;

// One tip: its text with the link phrase (and optional icon).
class TipPage : public QWidget {
    Q_OBJECT
public:
    explicit TipPage(Tip tip, QWidget* parent = nullptr);
    const Tip& tip() const { return tip_; }
    LinkField* tipDescription() const { return tipDescription_; }
    std::function<void(const std::string&)> didTapLink;

private:
    Tip tip_;
    LinkField* tipDescription_ = nullptr;
};

class TipsViewController : public QWidget {
    Q_OBJECT
public:
    explicit TipsViewController(TipsViewModel::Environment env, QWidget* parent = nullptr);
    ~TipsViewController() override;

    TipsViewModel& tipsViewModel() { return viewModel_; }
    CustomButton* tipChangeButton() const { return tipChangeButton_; }
    int tipsHeight() const { return height_; }
    // The page on screen, or null.
    TipPage* currentPage() const;
    int selectedIndex() const;

    // Called by the popover before it shows.
    void viewWillAppear();

public slots:
    void changeTip();

private:
    class Bridge;
    std::shared_ptr<Bridge> bridge_;
    void show(const std::vector<Tip>& tips, std::size_t activePage);
    void setHeight(int height);
    void forward();

    TipsViewModel viewModel_;
    std::vector<Tip> tips_;
    QStackedWidget* pages_ = nullptr;
    CustomButton* tipChangeButton_ = nullptr;
    int height_ = 0;
};

}  // namespace pm
