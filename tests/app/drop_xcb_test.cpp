// A file dropped from a file manager under a real X server: a second X client plays the file
// manager's part of the drag-and-drop protocol (enter, position, drop, the selection's
// text/uri-list, finished) against the shown main window. Skipped on other platforms.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <xcb/xcb.h>

#include <QGuiApplication>
#include <QTest>
#include <QUrl>

#include "tests/app/window_fixture.h"

namespace levrano::testing {
namespace {

struct ConnectionCloser {
    void operator()(xcb_connection_t* connection) const { xcb_disconnect(connection); }
};
using Connection = std::unique_ptr<xcb_connection_t, ConnectionCloser>;

template <class Reply>
struct FreeReply {
    void operator()(Reply* reply) const { std::free(reply); }
};
template <class Reply>
using Owned = std::unique_ptr<Reply, FreeReply<Reply>>;

xcb_atom_t Atom(xcb_connection_t* x, const char* name) {
    const Owned<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
        x, xcb_intern_atom(x, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr));
    return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}

// What the file manager's side saw of the exchange.
struct DropOutcome {
    bool Accepted = false;   ///< an XdndStatus said the window takes the drop
    bool DataAsked = false;  ///< the window asked for the selection as text/uri-list
    bool Finished = false;   ///< an XdndFinished ended the drop
    std::string Failure;     ///< why the exchange stopped, if it did
};

// Plays a file manager dragging `uri` onto `target` at root position (x, y). Runs in its own
// thread: the window's side asks for the data while it handles the drop.
class FileManagerDrag {
  public:
    FileManagerDrag(xcb_window_t target, int x, int y, std::string uri)
        : target_(target), x_(x), y_(y), uri_(std::move(uri)) {}

    DropOutcome Run(const std::atomic<bool>& stop) {
        DropOutcome outcome;
        Connection connection(xcb_connect(nullptr, nullptr));
        xcb_connection_t* x = connection.get();
        if (xcb_connection_has_error(x) != 0) {
            outcome.Failure = "no connection to the X server";
            return outcome;
        }
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(x)).data;
        const xcb_window_t source = xcb_generate_id(x);
        const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
        xcb_create_window(x, XCB_COPY_FROM_PARENT, source, screen->root, 0, 0, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_EVENT_MASK,
                          &mask);
        const xcb_atom_t selection = Atom(x, "XdndSelection");
        const xcb_atom_t uriList = Atom(x, "text/uri-list");
        const xcb_atom_t copy = Atom(x, "XdndActionCopy");
        const xcb_atom_t status = Atom(x, "XdndStatus");
        const xcb_atom_t finished = Atom(x, "XdndFinished");
        xcb_set_selection_owner(x, source, selection, XCB_CURRENT_TIME);
        constexpr std::uint32_t kVersion = 5;
        Send(x, Atom(x, "XdndEnter"), {source, kVersion << 24, uriList, 0, 0});
        Send(x, Atom(x, "XdndPosition"),
             {source, 0, static_cast<std::uint32_t>(x_ << 16 | y_), XCB_CURRENT_TIME, copy});
        xcb_flush(x);
        bool dropped = false;
        while (!stop && !outcome.Finished) {
            const Owned<xcb_generic_event_t> event(xcb_poll_for_event(x));
            if (!event) {
                if (xcb_connection_has_error(x) != 0) {
                    outcome.Failure = "the X connection failed";
                    break;
                }
                std::this_thread::yield();
                continue;
            }
            const auto type = static_cast<std::uint8_t>(event->response_type & ~0x80);
            if (type == XCB_CLIENT_MESSAGE) {
                const auto* message = reinterpret_cast<xcb_client_message_event_t*>(event.get());
                if (message->type == status && !dropped) {
                    outcome.Accepted = (message->data.data32[1] & 1U) != 0;
                    if (!outcome.Accepted) {
                        outcome.Failure = "the window refused the drag";
                        break;
                    }
                    Send(x, Atom(x, "XdndDrop"), {source, 0, XCB_CURRENT_TIME, 0, 0});
                    xcb_flush(x);
                    dropped = true;
                } else if (message->type == finished) {
                    outcome.Finished = true;
                }
            } else if (type == XCB_SELECTION_REQUEST) {
                const auto* request = reinterpret_cast<xcb_selection_request_event_t*>(event.get());
                xcb_selection_notify_event_t notify{};
                notify.response_type = XCB_SELECTION_NOTIFY;
                notify.time = request->time;
                notify.requestor = request->requestor;
                notify.selection = request->selection;
                notify.target = request->target;
                notify.property = XCB_ATOM_NONE;
                if (request->target == uriList) {
                    outcome.DataAsked = true;
                    const std::string data = uri_ + "\r\n";
                    xcb_change_property(x, XCB_PROP_MODE_REPLACE, request->requestor,
                                        request->property, uriList, 8,
                                        static_cast<std::uint32_t>(data.size()), data.data());
                    notify.property = request->property;
                }
                xcb_send_event(x, 0, request->requestor, XCB_EVENT_MASK_NO_EVENT,
                               reinterpret_cast<const char*>(&notify));
                xcb_flush(x);
            }
        }
        xcb_destroy_window(x, source);
        xcb_flush(x);
        return outcome;
    }

  private:
    void Send(xcb_connection_t* x, xcb_atom_t type, std::array<std::uint32_t, 5> data) const {
        xcb_client_message_event_t message{};
        message.response_type = XCB_CLIENT_MESSAGE;
        message.format = 32;
        message.window = target_;
        message.type = type;
        std::memcpy(message.data.data32, data.data(), sizeof(message.data.data32));
        xcb_send_event(x, 0, target_, XCB_EVENT_MASK_NO_EVENT,
                       reinterpret_cast<const char*>(&message));
    }

    xcb_window_t target_;
    int x_;
    int y_;
    std::string uri_;
};

TEST_F(WindowTest, AFileDroppedFromAFileManagerUnderXIsLoaded) {
    if (QGuiApplication::platformName() != QStringLiteral("xcb")) {
        GTEST_SKIP() << "needs an X server (the xcb platform); this run uses "
                     << QGuiApplication::platformName().toStdString();
    }
    ASSERT_TRUE(QTest::qWaitForWindowExposed(main.get()));
    const auto folder = ScratchFolder("app-drop-xcb");
    const std::string file = WriteRgb8Fixture(folder, "from the file manager.bmp");
    const QByteArray uri = QUrl::fromLocalFile(QString::fromStdString(file)).toEncoded();
    // Over the image pane, in the X server's own (physical) pixels.
    const QPoint inside = main->mapToGlobal(QPoint(100, 100)) * main->devicePixelRatio();
    FileManagerDrag drag(static_cast<xcb_window_t>(main->winId()), inside.x(), inside.y(),
                         uri.toStdString());
    std::atomic<bool> stop{false};
    std::atomic<bool> done{false};
    DropOutcome outcome;
    std::thread fileManager([&] {
        outcome = drag.Run(stop);
        done = true;
    });
    // The window answers in its event loop and loads the file once the drop has ended. The
    // deadline only guards against a hang: the test waits for the exchange itself.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((!done || TextOf("statusLine") != QStringLiteral("DONE")) &&
           std::chrono::steady_clock::now() < deadline) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    stop = true;
    fileManager.join();
    EXPECT_TRUE(outcome.Failure.empty()) << outcome.Failure;
    EXPECT_TRUE(outcome.Accepted);
    EXPECT_TRUE(outcome.DataAsked);
    EXPECT_TRUE(outcome.Finished);
    EXPECT_EQ(TextOf("pathBox").toStdString(), file);
    EXPECT_EQ(TextOf("statusLine"), QStringLiteral("DONE"));
    EXPECT_TRUE(State().ImageLoaded);
}

}  // namespace
}  // namespace levrano::testing
