#pragma once

#include <QString>
#include <QtGlobal>

class KvError;

// Why listening on port failed, in the window's language, told by the
// failure's number (a socket-layer number, or that of a text that is no port);
// a failure of another number keeps its own description.
QString ListenProblem(const KvError &failure, qint32 port);
