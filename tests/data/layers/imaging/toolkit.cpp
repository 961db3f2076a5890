// The core links no toolkit.
#include <QtGui/QImage>
