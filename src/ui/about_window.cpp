/*
 * Builds the fixed-width about dialog: logo, name and version, contact links, author, and a box
 * showing how far an update has come. The constructor lays everything out once; afterwards only
 * the update box changes its content. The updater's signals, each showing of the window and the
 * two update buttons lead to refresh_update, which redraws the box from the updater's record. The
 * updater may be null, and each path that uses it tests for that first. The window's height
 * follows its text through the event handler.
 */
#include "ui/about_window.h"

#include <QDate>
#include <QEvent>
#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/appconfig.h"
#include "app/fsutil.h"
#include "desktop/app_state.h"
#include "desktop/updater.h"
#include "ui/icons.h"
#include "ui/theme.h"

namespace kestrel::ui {

namespace {

QString qs(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<int>(text.size()));
}

// A missing key and a value that is not a string both give an empty QString, which refresh_update
// reads as nothing to tell.
QString text_field(const maintenance::Json& info, const char* key) {
    auto at = info.find(key);
    return at != info.end() && at->is_string() ? QString::fromStdString(at->get<std::string>()) : QString();
}

// Escaping matters for the address too: the ampersand before "query" in map_link's result has to
// be written as an entity inside the attribute.
QString link(const QString& href, const QString& text) {
    return QString("<a href=\"%1\">%2</a>").arg(href.toHtmlEscaped(), text.toHtmlEscaped());
}

// Word wrap makes the label's height depend on its width, which is why the dialog's event handler
// adjusts the height.
QLabel* centred_label(const QString& html, QWidget* parent) {
    auto* label = new QLabel(html, parent);
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(true);
    return label;
}

QWidget* logo_frame(QWidget* parent) {
    auto* frame = new QFrame(parent);
    frame->setObjectName("logo_frame");
    frame->setStyleSheet("background: white; border-radius: 10px;");
    auto* layout = new QVBoxLayout(frame);
    auto* logo = new QLabel(frame);
    logo->setObjectName("logo");
    logo->setAlignment(Qt::AlignCenter);
    QPixmap picture(QString::fromStdString(app::path_text(app::ASSETS() / "velmo-logo.png")));
    // Without the picture file the label stays empty and the window still opens; the height
    // follows from the 300 pixel width by the picture's proportions.
    if (!picture.isNull()) logo->setPixmap(picture.scaledToWidth(300, Qt::SmoothTransformation));
    layout->addWidget(logo);
    return frame;
}

QString contacts_html() {
    const auto& c = app::CONTACTS;
    struct Row {
        const char* mark;
        QString href, text;
    };
    // Each row pairs a link target with the text shown for it; the site's target keeps the scheme
    // that site_text drops from the text.
    const Row rows[] = {
        {"📍", map_link(c.address), qs(c.address)},
        {"📞", phone_link(c.phone), qs(c.phone)},
        {"✉️", mail_link(c.email), qs(c.email)},
        {"🌐", qs(c.site), site_text(c.site)},
    };
    QString html = "<table align=\"center\" cellpadding=\"4\">";
    for (const auto& row : rows)
        html += QString("<tr><td>%1</td><td>%2</td></tr>")
                    .arg(QString::fromUtf8(row.mark), link(row.href, row.text));
    return html + "</table>";
}

}  // namespace

// Spaces become plus signs, the form a query string uses for them: "a b c" ends the link as
// "a+b+c".
QString map_link(std::string_view address) {
    return "https://www.google.com/maps/search/?api=1&query=" + qs(address).replace(' ', '+');
}

// Keeps digits and plus signs and drops the spaces, brackets and dashes written for the reader:
// "+12 (34) 56" gives "tel:+123456".
QString phone_link(std::string_view phone) {
    QString number;
    for (QChar ch : qs(phone))
        if (ch.isDigit() || ch == '+') number += ch;
    return "tel:" + number;
}

QString mail_link(std::string_view email) {
    return "mailto:" + qs(email);
}

QString site_text(std::string_view site) {
    constexpr std::string_view scheme = "https://";
    if (site.starts_with(scheme)) site.remove_prefix(scheme.size());
    return qs(site);
}

// updater_ is null without a state, or when the state's updater is not a desktop::Updater; the
// update box then shows just a dash.
AboutWindow::AboutWindow(desktop::AppState* state, QWidget* parent)
    : QDialog(parent),
      state_(state),
      updater_(state ? qobject_cast<desktop::Updater*>(state->updater()) : nullptr) {
    setWindowTitle(qs(app::APP_NAME) + " — За нас");
    setWindowIcon(app_icon());
    setFixedWidth(460);

    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(10);
    layout->addWidget(logo_frame(this));

    auto* intro = centred_label(QString("<h2 style=\"margin:0\">%1</h2>Версия %2"
                                        "<div style=\"margin-top:6px\">Директен печат от уеб сайтове към "
                                        "принтерите на този компютър.</div>")
                                    .arg(qs(app::APP_NAME).toHtmlEscaped(), qs(app::APP_VERSION)),
                                this);
    intro->setObjectName("intro");
    layout->addWidget(intro);

    auto* contacts = centred_label(contacts_html(), this);
    contacts->setObjectName("contacts");
    contacts->setOpenExternalLinks(true);
    contacts->setTextInteractionFlags(Qt::TextBrowserInteraction);
    layout->addWidget(contacts);

    // One arg() call: a name holding "%1" stays as written.
    auto* author = centred_label(
        QString("Разработчик: <b>%1</b><br><span style=\"color:#888888\">© %2 %3 — всички права "
                "запазени.</span>")
            .arg(qs(app::CONTACTS.author).toHtmlEscaped(), QString::number(QDate::currentDate().year()),
                 qs(app::CONTACTS.company).toHtmlEscaped()),
        this);
    author->setObjectName("author");
    layout->addWidget(author);

    auto* group = new QGroupBox("Обновяване", this);
    auto* group_layout = new QVBoxLayout(group);
    update_label_ = new QLabel(group);
    update_label_->setObjectName("update_label");
    update_label_->setTextFormat(Qt::RichText);  // the versions and the refusal are escaped
    update_label_->setWordWrap(true);
    update_label_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    group_layout->addWidget(update_label_);
    auto* buttons = new QHBoxLayout;
    check_ = new QPushButton("Провери сега", group);
    check_->setObjectName("check_now");
    check_->setToolTip("Проверява дали има нова версия");
    apply_ = new QPushButton("Обнови сега", group);
    apply_->setObjectName("apply_now");
    apply_->hide();  // only while a downloaded version waits
    buttons->addWidget(check_);
    buttons->addWidget(apply_);
    buttons->addStretch();
    group_layout->addLayout(buttons);
    layout->addWidget(group);

    auto* close = new QPushButton("Затвори", this);
    close->setObjectName("close");
    layout->addWidget(close, 0, Qt::AlignRight);

    connect(check_, &QPushButton::clicked, this, &AboutWindow::check_now);
    connect(apply_, &QPushButton::clicked, this, &AboutWindow::apply_now);
    connect(close, &QPushButton::clicked, this, &QDialog::close);
    if (updater_) {
        connect(updater_, &desktop::UpdaterLink::changed, this, &AboutWindow::refresh_update);
        connect(updater_, &desktop::UpdaterLink::update_ready, this, &AboutWindow::refresh_update);
    }
    // Must come after update_label_, check_ and apply_ are created, since it can write to all
    // three; it gives the box its first text.
    refresh_update();
}

// A refusal has its own line and can stand above either of the others, while pending hides update:
// with rejected, pending and update all set, two lines appear. With none set the label is empty.
// The apply button is shown exactly while pending is filled.
void AboutWindow::refresh_update() {
    if (!updater_) {
        update_label_->setText("—");
        return;
    }
    const maintenance::Json info = updater_->info();
    QStringList lines;
    if (QString rejected = text_field(info, "rejected"); !rejected.isEmpty())
        lines << QString("<span style=\"color:%1\">Обновяването е спряно — %2</span>")
                     .arg(qs(colors().error), rejected.toHtmlEscaped());
    const QString pending = text_field(info, "pending"), update = text_field(info, "update");
    if (!pending.isEmpty())
        lines << QString("<b>Новата версия %1 е свалена</b> — ще се сложи при изход или когато няма печат.")
                     .arg(pending.toHtmlEscaped());
    else if (!update.isEmpty())
        lines << QString("Има нова версия %1 — сваля се…").arg(update.toHtmlEscaped());
    update_label_->setText(lines.join("<br>"));
    apply_->setVisible(!pending.isEmpty());
    check_->setVisible(true);
}

bool AboutWindow::event(QEvent* event) {
    bool handled = QDialog::event(event);
    // A top-level window does not follow the height its word-wrapped labels need at its width: after
    // each layout pass (a longer update text, say), take that height.
    if (event->type() == QEvent::LayoutRequest && layout()) {
        int fit = layout()->totalHeightForWidth(width());
        if (fit > 0 && fit != height()) resize(width(), fit);
    }
    return handled;
}

void AboutWindow::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // Reads the record again on each showing, replacing a text left from an earlier one.
    refresh_update();
}

void AboutWindow::check_now() {
    if (!updater_) return;
    // Set before the call, so that a signal sent during the check can replace it; set afterwards,
    // it could cover the answer.
    update_label_->setText("Проверява се…");
    updater_->check_now();
    // A build without a release service asks nothing, and no answer would come to end the line.
    if (!updater_->checking()) refresh_update();
}

void AboutWindow::apply_now() {
    // The button's visibility comes from the last refresh, so the updater is asked again at the
    // click whether a verified update is there.
    if (!updater_ || !updater_->has_verified_update()) return;
    // A success restarts the program; a failure leaves its reason in the updater's record.
    if (!updater_->install(true)) refresh_update();
}

}  // namespace kestrel::ui
