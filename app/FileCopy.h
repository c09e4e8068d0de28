#pragma once

#include <QString>

#include <optional>

// What stopped a copy: the file it could not read or could not write.
struct CopyFailure {
    QString path;
    bool reading = false;
};

// Copies source to target byte for byte, in blocks; target is replaced only
// once the copy is complete, so a failure leaves a file of that name as it was.
std::optional<CopyFailure> CopyFileComplete(const QString &source, const QString &target);
