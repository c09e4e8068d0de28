#pragma once

class QCoreApplication;

// Loads Qt's own German texts into app, so that the dialogs Qt draws (file and
// colour dialogs, their buttons) speak the window's language whatever the
// user's locale. False when those translations are not installed: the dialogs
// then stay in English.
bool InstallQtGerman(QCoreApplication &app);
