#pragma once
// Acting on the next modal window of an offscreen test: the window's own exec loop is running when
// the step comes, so the test sees what the user would and closes or answers it.
#include <QApplication>
#include <QMessageBox>
#include <QTimer>
#include <QWidget>
#include <functional>

namespace kestrel::test {

// Runs `step` once the next modal window is up.
inline void when_modal(std::function<void(QWidget*)> step) {
    auto* timer = new QTimer;
    QObject::connect(timer, &QTimer::timeout, [timer, step] {
        if (QWidget* w = QApplication::activeModalWidget()) {
            timer->stop();
            timer->deleteLater();
            step(w);
        }
    });
    timer->start(10);
}

// Closes the next modal window and keeps its text when it is a message box.
inline void close_next_modal(QString* text) {
    when_modal([text](QWidget* w) {
        if (auto* box = qobject_cast<QMessageBox*>(w)) *text = box->text();
        w->close();
    });
}

}  // namespace kestrel::test
