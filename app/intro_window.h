#pragma once

#include <QPushButton>
#include <QWidget>

#include "app/app_services.h"
#include "app/panes.h"

namespace levrano::app {

class MainWindow;

/// The window shown first: artwork, contact, web and donation links, and the Start button.
class IntroWindow : public QWidget {
    Q_OBJECT
  public:
    IntroWindow(AppServices& services, MainWindow& mainWindow, QWidget* parent = nullptr);

  public slots:
    void OnStart();

  private:
    AppServices& services_;
    MainWindow& mainWindow_;
};

}  // namespace levrano::app
