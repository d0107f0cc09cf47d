#pragma once

#include <exception>
#include <utility>

#include <QString>

#include "core/ErrorText.h"

class QWidget;

// Shows the top-level error report: a modal critical box with one OK button.
void ShowErrorReport(const QString& message, QWidget* parent = nullptr);
void ShowErrorReport(const std::exception& error, QWidget* parent = nullptr);

// Runs one command, timer tick or start-up step. Whatever it throws is shown
// by the error report, so no exception ever crosses Qt's event dispatch.
template <typename F> void Guarded(F&& command, QWidget* parent = nullptr)
{
    try {
        std::forward<F>(command)();
    } catch (const std::exception& error) {
        ShowErrorReport(error, parent);
    }
}
