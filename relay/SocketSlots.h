#pragma once
#include <QObject>
class SocketSlots : public QObject {
    Q_OBJECT
};
