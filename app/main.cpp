#include <QApplication>
#include <QLabel>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QLabel window("Levrano v1.2");
    window.show();
    return QApplication::exec();
}
