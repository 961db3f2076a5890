/*
 * Builds the fixed-size start window and hands over to the main window. The constructor places
 * every control by hand inside one frame and connects the clicks: the link and the donation
 * picture go out through AppServices, Start goes to OnStart. Both references are only borrowed, so
 * the services and the main window must outlive this window.
 */
#include "app/intro_window.h"

#include <QCoreApplication>
#include <QGroupBox>
#include <QGuiApplication>
#include <QLabel>
#include <QScreen>

#include "app/artwork.h"
#include "app/main_window.h"
#include "util/product.h"

namespace levrano::app {

namespace {

// Passes the length along, because a string_view need not end in a zero byte.
QString Text(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace

// The window is 400x173 outside on the desktop it was drawn for; here that is its client size,
// since the frame belongs to the window manager.
IntroWindow::IntroWindow(AppServices& services, MainWindow& mainWindow, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::MSWindowsFixedSizeDialogHint),
      services_(services),
      mainWindow_(mainWindow) {
    setObjectName(QStringLiteral("introWindow"));
    setWindowTitle(Text(kProductTitle));
    setWindowIcon(ProgramIcon());
    setFixedSize(400, 173);

    // Qt's parent links own the controls, so nothing here is deleted by hand. Positions below
    // count from the frame's corner, not the window's.
    auto* frame = new QGroupBox(this);
    frame->setObjectName(QStringLiteral("introFrame"));
    frame->setGeometry(8, 6, 384, 155);

    auto* product = new QLabel(Text(kProductTitle), frame);
    product->setObjectName(QStringLiteral("productLabel"));
    QFont big(QStringLiteral("Arial"));
    big.setPointSizeF(15.75);
    big.setBold(true);
    product->setFont(big);
    product->move(168, 16);
    // Must follow setFont, since the size is worked out from the label's current font.
    product->adjustSize();

    auto* contact = new QLabel(QStringLiteral("Contact: ") + Text(kSupportContact), frame);
    contact->setObjectName(QStringLiteral("contactLabel"));
    contact->move(168, 56);
    contact->adjustSize();

    auto* link = new LinkLabel(Text(kWebAddress), frame);
    link->setObjectName(QStringLiteral("linkLabel"));
    link->setGeometry(168, 72, 145, 17);
    link->setToolTip(QStringLiteral("Go to ") + Text(kWebAddress));
    connect(link, &LinkLabel::Clicked, this, [this] { services_.OpenAddress(Text(kWebAddress)); });

    auto* artwork = new QLabel(frame);
    artwork->setObjectName(QStringLiteral("artworkPicture"));
    // The same size as the pixmap, so the artwork is neither cropped nor padded.
    artwork->setGeometry(24, 16, 129, 129);
    artwork->setPixmap(IntroArtwork());

    auto* donate = new ClickablePicture(frame);
    donate->setObjectName(QStringLiteral("donatePicture"));
    donate->setGeometry(184, 109, 62, 31);
    donate->setPixmap(DonationPicture());
    donate->setToolTip(QStringLiteral("Support Levrano"));
    connect(donate, &ClickablePicture::Clicked, this,
            [this] { services_.OpenAddress(Text(kDonationAddress)); });

    auto* start = new QPushButton(QStringLiteral("Start"), frame);
    start->setObjectName(QStringLiteral("startButton"));
    start->setGeometry(280, 112, 81, 25);
    start->setDefault(true);
    connect(start, &QPushButton::clicked, this, &IntroWindow::OnStart);

    // Without a primary screen the window is not moved, and its position is left to the platform.
    if (const QScreen* screen = QGuiApplication::primaryScreen(); screen != nullptr) {
        move(screen->availableGeometry().center() - QPoint(width() / 2, height() / 2));
    }
}

void IntroWindow::OnStart() {
    // Shown before this window closes: by default Qt quits when the last visible window is closed.
    // Handling pending events in between gives the main window a chance to appear first.
    mainWindow_.show();
    QCoreApplication::processEvents();
    close();
}

}  // namespace levrano::app
