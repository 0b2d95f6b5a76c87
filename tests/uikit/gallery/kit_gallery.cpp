/*
 * Builds a window that lays out one sample of each interface-kit control in three columns of
 * titled groups, most of them set to a particular state. The constructor creates a group with
 * section(), which points the shared grid pointer at that group's grid, then places samples into
 * it with add(). add() also records each sample's name, widget and solid-fill flag in samples_, in
 * creation order. The desktop test reads samples() and pageColor() to check that no sample's
 * screen area is blank. The progress overlay is the only object held by a raw member; the
 * destructor stops it and deletes it.
 */
#include "gallery/kit_gallery.h"

#include <QGridLayout>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QScrollArea>
#include <QStandardItemModel>
#include <QVBoxLayout>

#include "uikit/backgrounds.h"
#include "uikit/colors.h"
#include "uikit/custom_button.h"
#include "uikit/dropdown.h"
#include "uikit/image_asset.h"
#include "uikit/kit.h"
#include "uikit/link_field.h"
#include "uikit/progress_overlay.h"
#include "uikit/small_controls.h"
#include "uikit/small_views.h"
#include "uikit/tab_control.h"
#include "uikit/test_window_stack.h"
#include "uikit/text_fields.h"
#include "uikit/windows.h"

namespace pm {

namespace {

// Sets the on and off image names and the toggle state, then calls updateAppearance() so the
// widget shows the state just set. Later setters that change a title call updateAppearance() again
// for the same reason.
CustomButton* button(const QString& on, const QString& off, bool state, QWidget* parent) {
    auto* b = new CustomButton(parent);
    b->setOn(on);
    b->setOff(off);
    b->setToggleState(state);
    b->updateAppearance();
    return b;
}

// Returns the group box and hands its grid back through the reference argument. The constructor
// reuses one grid pointer, so every add() after a section() call lands in that section. The box
// has no parent until it is added to a column layout.
QGroupBox* section(const QString& title, QGridLayout*& grid) {
    auto* box = new QGroupBox(title);
    grid = new QGridLayout(box);
    grid->setHorizontalSpacing(14);
    grid->setVerticalSpacing(4);
    return box;
}

// Identifiers are decimal positions "0", "1", "2" and so on. So selecting {"1"} marks the second
// title.
DropdownMenuItems menuItems(std::initializer_list<const char*> titles) {
    DropdownMenuItems items;
    int n = 0;
    for (const char* t : titles) items.push_back(std::make_shared<SimpleMenuItem>(QString::number(n++), t));
    return items;
}

}  // namespace

// Used both for the window's own background and by the desktop test, which compares the colour of
// solid-fill samples against it.
QColor KitGallery::pageColor() { return QColor(0xF6, 0xF6, 0xF8); }

// Each sample takes two grid rows: the caption goes at row*2 and the widget at row*2+1. For
// example, row 1, column 2 puts the caption in grid row 2 and the widget in grid row 3. The
// caption text also becomes the widget's object name, and the sample is appended to samples_.
QWidget* KitGallery::add(QGridLayout* grid, int row, int column, const QString& name, QWidget* widget, bool solidFill) {
    auto* label = new QLabel(name);
    label->setStyleSheet(QStringLiteral("color: #555; font-size: 10px;"));
    grid->addWidget(label, row * 2, column, Qt::AlignLeft | Qt::AlignBottom);
    grid->addWidget(widget, row * 2 + 1, column, Qt::AlignLeft | Qt::AlignTop);
    widget->setObjectName(name);
    samples_.push_back({name, widget, solidFill});
    return widget;
}

// Kit fonts are loaded before any widget is built. Auto-fill with a Window palette of pageColor()
// paints the page in that exact colour, which the solid-fill check compares against.
KitGallery::KitGallery(QWidget* parent) : QWidget(parent) {
    loadUikitFonts();
    setWindowTitle(QStringLiteral("Pelmarot interface kit"));
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, pageColor());
    setPalette(pal);
    auto* columns = new QHBoxLayout(this);
    auto* left = new QVBoxLayout;
    auto* middle = new QVBoxLayout;
    auto* right = new QVBoxLayout;
    columns->addLayout(left);
    columns->addLayout(middle);
    columns->addLayout(right);
    // Reassigned by each section() call. Every add() uses whichever grid the latest section()
    // produced, so the order of the blocks below matters.
    QGridLayout* g = nullptr;

    // Buttons.
    left->addWidget(section(QStringLiteral("Custom button"), g));
    // The same image pair shown off and on, side by side.
    add(g, 0, 0, QStringLiteral("button off"), button("CameraOn", "CameraOff", false, this));
    add(g, 0, 1, QStringLiteral("button on"), button("CameraOn", "CameraOff", true, this));
    auto* record = button("Stoprecord", "Startrecord", false, this);
    add(g, 0, 2, QStringLiteral("record"), record);
    auto* outline = button("PenOn", "PenOff", true, this);
    // Rounded-rectangle outline in brand blue, with a minimum size so the outline has room around
    // the image.
    outline->setDrawsRoundedRect(true);
    outline->setActiveRoundedRectColor(color::brandBlue());
    outline->setMinimumSize(44, 44);
    add(g, 0, 3, QStringLiteral("outline on"), outline);
    // Off title is set after creation, so updateAppearance() runs again. The white ButtonText
    // palette is applied over the blue filled background.
    auto* filled = button("Next", "Next", false, this);
    filled->setDrawsBackground(true);
    filled->setColor(color::brandBlue());
    filled->setOffTitle(QStringLiteral("Save clip"));
    filled->updateAppearance();
    QPalette white = filled->palette();
    white.setColor(QPalette::ButtonText, Qt::white);
    filled->setPalette(white);
    filled->setMinimumSize(110, 40);
    add(g, 1, 0, QStringLiteral("filled background"), filled);
    auto* disabled = button("MicOn", "MicOff", false, this);
    disabled->setEnabled(false);
    add(g, 1, 1, QStringLiteral("disabled"), disabled);
    auto* titled = button("Screenshot_on", "Screenshot_off", true, this);
    titled->setOnTitle(QStringLiteral("Screenshot"));
    titled->updateAppearance();
    add(g, 1, 2, QStringLiteral("image and title"), titled);
    // Three toggles sit in one container with zero margins. Only the container is registered, so
    // the blank check covers the three as one area.
    auto* colours = new QWidget(this);
    auto* cl = new QHBoxLayout(colours);
    cl->setContentsMargins(0, 0, 0, 0);
    cl->addWidget(button("RedOn", "RedOff", true, colours));
    cl->addWidget(button("GreenOn", "GreenOff", false, colours));
    cl->addWidget(button("BlueOn", "BlueOff", false, colours));
    add(g, 1, 3, QStringLiteral("colour toggles"), colours);

    // Drop-downs.
    left->addWidget(section(QStringLiteral("Drop-down controls"), g));
    // Per the drop-down tests, toggle state true shows the first image name and the first title,
    // and false shows the second pair.
    auto* camera = new CustomDropdown(test::windowStack(), this);
    camera->makeStandardParts("CameraOn", "CameraOff", "Camera", "Off");
    camera->setToggleState(true);
    camera->setMinimumWidth(190);
    add(g, 0, 0, QStringLiteral("camera drop-down on"), camera);
    auto* mic = new CustomDropdown(test::windowStack(), this);
    mic->makeStandardParts("MicOn", "MicOff", "Microphone", "Off");
    mic->setToggleState(false);
    mic->setMinimumWidth(190);
    add(g, 0, 1, QStringLiteral("mic drop-down off"), mic);
    // Sized from its own frame at the origin. Per the geometry test, three items give a height of
    // 3 × 50 + 30 = 180 and a width of the widest title plus 57. show() is called here because the
    // tests check the marked row and column width after show().
    auto* deviceMenu = new DeviceMenuView(this);
    deviceMenu->setItems(menuItems({"Built-in Microphone", "USB Audio Device", "Headset"}));
    deviceMenu->setSelectedItem({"1"});
    const QRect frame = deviceMenu->containerFrameFor(QPoint(0, 0));
    deviceMenu->setFixedSize(frame.size());
    deviceMenu->show();
    add(g, 1, 0, QStringLiteral("device menu"), deviceMenu);
    // makeMenuContent returns a content view, or null for an unknown name; the cast yields the
    // widget the grid needs. The widget is parented to the gallery.
    auto* mediaMenu = dynamic_cast<QWidget*>(makeMenuContent(QStringLiteral("MyVideoMediaMenu"), this));
    add(g, 1, 1, QStringLiteral("media menu"), mediaMenu);
    auto* popupButton = new DropdownMenuButton(this);
    popupButton->setText(QStringLiteral("Options"));
    // The menu is parented to the button, so it is destroyed with it.
    auto* popup = new QMenu(popupButton);
    popup->addAction(QStringLiteral("Preferences"));
    popupButton->setPopupMenu(popup);
    add(g, 2, 0, QStringLiteral("menu button"), popupButton);

    // Tabs.
    left->addWidget(section(QStringLiteral("Tab strip"), g));
    // Each tab carries a numeric tag from 0 to 2; tab 0 is selected so one tab shows its selected
    // look.
    auto* tabs = new CustomTabControl(this);
    tabs->addView(new CustomTabItem(QStringLiteral("My Videos"), 0));
    tabs->addView(new CustomTabItem(QStringLiteral("Shared with me"), 1));
    tabs->addView(new CustomTabItem(QStringLiteral("All"), 2));
    tabs->select(0);
    tabs->setMinimumWidth(330);
    add(g, 0, 0, QStringLiteral("tabs"), tabs);
    // The stretch keeps the left column's groups packed at the top.
    left->addStretch(1);

    // Text.
    middle->addWidget(section(QStringLiteral("Text fields"), g));
    auto* name = new FileNameField(this);
    name->setText(QStringLiteral("Pelmarot-clip-2026-12-12"));
    name->setMinimumWidth(200);
    add(g, 0, 0, QStringLiteral("file name field"), name);
    auto* search = new SearchField(this);
    search->setPlaceholderText(QStringLiteral("Search"));
    add(g, 0, 1, QStringLiteral("search field"), search);
    auto* hyperlink = new Hyperlink(pm::test::desktopShell(), this);
    hyperlink->setText(QStringLiteral("<u>Help and FAQs</u>"));
    hyperlink->setStyleSheet(QStringLiteral("color: #3940E0;"));
    add(g, 1, 0, QStringLiteral("hyperlink"), hyperlink);
    auto* ignoring = new TapIgnoreTextField(this);
    ignoring->setText(QStringLiteral("Clicks go through"));
    add(g, 1, 1, QStringLiteral("tap-ignoring label"), ignoring);
    // Has both colours and is toggled on. The next field sets neither setToggleState nor an on
    // colour, so it shows its default state with the grey off colour.
    auto* toggleOn = new ToggleTextField(this);
    toggleOn->setOn(QStringLiteral("On"));
    toggleOn->setOff(QStringLiteral("Off"));
    toggleOn->setOnColor(color::brandBlue());
    toggleOn->setOffColor(QColor(127, 127, 127));
    toggleOn->setToggleState(true);
    toggleOn->updateAppearance();
    add(g, 2, 0, QStringLiteral("toggle text on"), toggleOn);
    auto* toggleOff = new ToggleTextField(this);
    toggleOff->setOn(QStringLiteral("On"));
    toggleOff->setOff(QStringLiteral("Off"));
    toggleOff->setOffColor(QColor(127, 127, 127));
    toggleOff->updateAppearance();
    add(g, 2, 1, QStringLiteral("toggle text off"), toggleOff);
    auto* question = new PlaceHolderTextView(this);
    question->setFixedSize(200, 60);
    add(g, 3, 0, QStringLiteral("placeholder text view"), question);
    auto* token = new CustomTokenField(this);
    token->setText(QStringLiteral("friend@example.com"));
    add(g, 3, 1, QStringLiteral("token field"), token);
    // The link phrase is a substring of the text, so only "web app" is drawn as the link to the
    // given target.
    auto* link = new LinkField(this);
    link->setText(QStringLiteral("Open the web app to see all videos"));
    link->setLink(QStringLiteral("app://web-app"));
    link->setLinkPhrase(QStringLiteral("web app"));
    link->setFixedSize(260, 22);
    add(g, 4, 0, QStringLiteral("link field"), link);
    // The phrase "<icon>" inside the text is where the named image is placed.
    auto* icon = new LinkField(this);
    icon->setText(QStringLiteral("Press <icon> to share a clip"));
    icon->iconName = QStringLiteral("MediaMenu");
    icon->setLinkPhrase(QStringLiteral("<icon>"));
    icon->setFixedSize(220, 28);
    add(g, 4, 1, QStringLiteral("link field with icon"), icon);

    // Small controls.
    middle->addWidget(section(QStringLiteral("Small controls"), g));
    auto* toolbar = new ToolbarOption(this);
    toolbar->setFixedSize(160, 40);
    // setSpin only sets the flag; updateSpinning() is called so the sync image actually starts
    // turning before the screenshot.
    toolbar->sync()->setSpin(true);
    toolbar->sync()->updateSpinning();
    add(g, 0, 0, QStringLiteral("toolbar with spinning sync"), toolbar);
    auto* slider = new CustomSlider(this);
    slider->setRange(0, 100);
    slider->setValue(25);
    slider->setProgressed(color::brandBlue());
    slider->setRemaining(QColor(200, 200, 200));
    slider->setFixedWidth(160);
    add(g, 0, 1, QStringLiteral("slider at 25%"), slider);
    auto* tappable = new TappableView(this);
    auto* tl = new QVBoxLayout(tappable);
    tl->addWidget(new QLabel(QStringLiteral("Tap me")));
    tappable->setFixedSize(100, 36);
    add(g, 1, 0, QStringLiteral("tappable view"), tappable);
    // The selected-mark image is loaded at the screen's device pixel ratio so it stays sharp on
    // high-density displays.
    auto* option = new VideoOptionsCell(QStringLiteral("Mirrored"), this);
    option->cellTag = QStringLiteral("1");
    option->selected()->setPixmap(
        QPixmap::fromImage(requireAssetImage("DesktopSelectedCameraOption", devicePixelRatioF())));
    // Zero margins let the option row fill its background exactly.
    auto* optionBg = new VideoOptionsBackground(this);
    auto* ol = new QVBoxLayout(optionBg);
    ol->setContentsMargins(0, 0, 0, 0);
    ol->addWidget(option);
    optionBg->setFixedSize(160, 36);
    add(g, 1, 1, QStringLiteral("video option row"), optionBg);

    // Small views.
    middle->addWidget(section(QStringLiteral("Small views"), g));
    // Four dots with the second (index 1) active.
    auto* pages = new PageControl(this);
    pages->setNumberOfPages(4);
    pages->setActivePage(1);
    pages->setFixedSize(70, 10);
    add(g, 0, 0, QStringLiteral("page control"), pages);
    auto* progressBar = new ColoredProgress(this);
    progressBar->setProgressColor(color::brandBlue());
    progressBar->setProgress(0.6f);
    progressBar->setFixedSize(140, 6);
    add(g, 0, 1, QStringLiteral("coloured progress 60%"), progressBar);
    auto* line = new TitleLine(this);
    line->setFixedSize(140, 1);
    // A 1-pixel line is a plain fill. As a solid sample it passes if its area is not uniform or
    // its colour differs from the page.
    add(g, 0, 2, QStringLiteral("title line"), line, true);
    auto* box = new RoundCorneredView(this);
    box->setBackground(Qt::white);
    box->setStrokeColor(color::errorRed());
    box->setFixedSize(120, 30);
    add(g, 1, 0, QStringLiteral("rounded box"), box);
    auto* thumb = new AspectFillImageView(this);
    thumb->setImage(requireAssetImage("ScreenPermission", 2));
    thumb->setFixedSize(80, 40);
    add(g, 1, 1, QStringLiteral("aspect-fill image"), thumb);
    // The spinner is both a child in the buffer's layout and the buffer's progress view.
    auto* buffer = new BufferView(this);
    auto* bufferLayout = new QVBoxLayout(buffer);
    bufferLayout->setContentsMargins(0, 0, 0, 0);
    auto* spinner = new ActivityIndicator(buffer);
    bufferLayout->addWidget(spinner);
    buffer->setProgress(spinner);
    spinner->setColor(QColor(60, 60, 60));
    buffer->setFixedSize(32, 32);
    add(g, 1, 2, QStringLiteral("buffer spinner"), buffer);
    auto* layered = new LayerBackedView(this);
    view::setBackgroundColor(layered, color::lavender());
    layered->setFixedSize(60, 20);
    add(g, 2, 0, QStringLiteral("layer-backed view"), layered, true);
    auto* handle = new HandlerView(this);
    view::setBackgroundColor(handle, color::brandBlue());
    handle->setFixedSize(10, 30);
    add(g, 2, 1, QStringLiteral("handler view"), handle, true);
    // The model is parented to the table, so it is freed with it. Both headers are hidden and the
    // single column stretches to fill the 160-pixel width.
    auto* privacy = new UserPrivacyView(this);
    auto* model = new QStandardItemModel(3, 1, privacy);
    const char* rows[] = {"Camera", "Microphone", "Screen recording"};
    for (int i = 0; i < 3; ++i) model->setItem(i, 0, new QStandardItem(QString::fromUtf8(rows[i])));
    privacy->setModel(model);
    privacy->horizontalHeader()->hide();
    privacy->verticalHeader()->hide();
    privacy->horizontalHeader()->setStretchLastSection(true);
    privacy->setFixedSize(160, 70);
    add(g, 2, 2, QStringLiteral("privacy table"), privacy);
    // Pushes the middle column's groups to the top.
    middle->addStretch(1);

    // Backgrounds.
    right->addWidget(section(QStringLiteral("Drawn backgrounds"), g));
    // Places swatch i at grid row i/4 and column i%4. For example, i = 13 gives row 3, column 1,
    // which is grid rows 6 and 7. g is captured by reference; every call comes before the next
    // section(), so all swatches land in the backgrounds grid.
    auto swatch = [&](int i, const QString& label, DrawnBackground* v, bool solid) {
        v->setFixedSize(64, 30);
        add(g, i / 4, i % 4, label, v, solid);
    };
    auto* gradient = new PelmarotBrandGradient(this);
    gradient->setRoundedCorner(true);
    swatch(0, QStringLiteral("brand gradient"), gradient, false);
    swatch(1, QStringLiteral("brand frame"), new PelmarotBrandFrame(this), false);
    swatch(2, QStringLiteral("dock frame"), new DockFrame(this), false);
    swatch(3, QStringLiteral("white"), new PelmarotWhiteBackground(this), true);
    swatch(4, QStringLiteral("notification"), new NotificationBackground(this), false);
    swatch(5, QStringLiteral("studio"), new StudioBackground(this), true);
    swatch(6, QStringLiteral("black"), new Blackbackground(this), true);
    swatch(7, QStringLiteral("option line"), new VideoOptionsLine(this), true);
    swatch(8, QStringLiteral("frame test"), new FrameTest(this), true);
    swatch(9, QStringLiteral("tips"), new TipsView(this), true);
    // This background and the menu background below are switched to layer backing before being
    // shown.
    auto* videoBg = new VideoOptionsBackground(this);
    videoBg->setLayerBacked(true);
    swatch(10, QStringLiteral("option background"), videoBg, false);
    auto* menuBg = new MenuOptionsBackground(this);
    menuBg->setLayerBacked(true);
    swatch(11, QStringLiteral("menu background"), menuBg, false);
    swatch(12, QStringLiteral("info line"), new MediaInfoLine(this), true);
    auto* onePixel = new OnePixelLine(this);
    onePixel->setColor(color::brandBlue());
    swatch(13, QStringLiteral("one-pixel line"), onePixel, true);

    // Windows and overlays.
    right->addWidget(section(QStringLiteral("Views, overlay and auto-hide"), g));
    // The label gives the view content of its own. The Progress object has no widget parent here;
    // progress_ owns it and the destructor frees it.
    auto* ignorable = new EventIgnorableView(this);
    ignorable->setFixedSize(150, 70);
    auto* il = new QVBoxLayout(ignorable);
    il->addWidget(new QLabel(QStringLiteral("Sending message...")));
    progress_ = new Progress(systemTimers());
    progress_->start(ignorable, ignorable);
    add(g, 0, 0, QStringLiteral("progress overlay"), ignorable);
    // A grey 150 × 70 area with a movable child placed inside it at (40, 15), sized 60 × 40. The
    // area, not the child, is the registered sample.
    auto* area = new QWidget(this);
    area->setFixedSize(150, 70);
    area->setAutoFillBackground(true);
    QPalette areaPal = area->palette();
    areaPal.setColor(QPalette::Window, color::gray240());
    area->setPalette(areaPal);
    auto* movable = new MoveableView(area);
    view::setBackgroundColor(movable, color::dustyViolet());
    movable->setGeometry(40, 15, 60, 40);
    add(g, 0, 1, QStringLiteral("moveable view"), area);

    // The image catalogue.
    right->addWidget(section(QStringLiteral("Image catalogue"), g));
    // One 30 × 30 cell per asset, ten to a row. For example, asset 23 goes to row 2, column 3.
    // Images larger than 28 points on either side are scaled to fit 28 × 28 with their aspect
    // kept, so 56 × 20 points becomes 28 × 10. The tooltip shows the asset's raw name.
    auto* catalogue = new QWidget(this);
    auto* cg = new QGridLayout(catalogue);
    cg->setSpacing(2);
    int i = 0;
    for (ImageAsset asset : allImageAssets()) {
        auto* imageLabel = new QLabel(catalogue);
        QImage image = requireAssetImage(rawValue(asset), devicePixelRatioF());
        const QSizeF points = imagePointSize(image);
        if (points.width() > 28 || points.height() > 28) {
            image = *resized(image, (points.scaled(28, 28, Qt::KeepAspectRatio)).toSize());
        }
        imageLabel->setPixmap(QPixmap::fromImage(image));
        imageLabel->setToolTip(rawValue(asset));
        imageLabel->setFixedSize(30, 30);
        imageLabel->setAlignment(Qt::AlignCenter);
        imageLabel->setStyleSheet(QStringLiteral("background: #E4E4EA;"));
        cg->addWidget(imageLabel, i / 10, i % 10);
        ++i;
    }
    add(g, 0, 0, QStringLiteral("all images"), catalogue);
    // Pushes the right column's groups to the top.
    right->addStretch(1);
}

// progress_ stays null unless the constructor started the overlay. It is stopped before deletion.
KitGallery::~KitGallery() {
    if (progress_) {
        progress_->stop();
        delete progress_;
    }
}

}  // namespace pm
