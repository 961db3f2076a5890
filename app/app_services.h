#pragma once

#include <QImage>
#include <QString>
#include <QWidget>

namespace levrano::app {

/// The desktop services the windows use: message boxes, the Open dialog, the beep, the
/// clipboard and the browser. The real one talks to the desktop; tests script a fake.
class AppServices {
  public:
    virtual ~AppServices() = default;

    /// Modal box titled "Levrano" with a single OK button; returns when it is closed.
    virtual void ShowMessage(QWidget* parent, const QString& text) = 0;
    /// The Open dialog; the chosen file's path, empty when the user cancelled.
    virtual QString ChooseImageFile(QWidget* parent, const QString& title, const QString& folder,
                                    const QString& filter) = 0;
    virtual void Beep() = 0;
    /// Puts the picture on the clipboard; false when there is no clipboard to use.
    virtual bool CopyToClipboard(const QImage& picture) = 0;
    /// Opens a web address (as the user would type it) in the default browser.
    virtual void OpenAddress(const QString& address) = 0;
};

/// The services of the running desktop.
class QtAppServices final : public AppServices {
  public:
    void ShowMessage(QWidget* parent, const QString& text) override;
    QString ChooseImageFile(QWidget* parent, const QString& title, const QString& folder,
                            const QString& filter) override;
    void Beep() override;
    bool CopyToClipboard(const QImage& picture) override;
    void OpenAddress(const QString& address) override;
};

}  // namespace levrano::app
