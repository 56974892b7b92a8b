#pragma once
// What the desktop needs of the self-updater: a note of print activity, start, install, postpone, and
// the signals the tray reacts to. The self-updater implements it; until it is there, NoUpdates stands
// in (it never offers anything).
//
// GUI thread only.
#include <QObject>
#include <QString>

#include "app/appconfig.h"
#include "desktop/json_metatype.h"

namespace kestrel::desktop {

class UpdaterLink : public QObject {
    Q_OBJECT
  public:
    using QObject::QObject;
    ~UpdaterLink() override = default;

    // A print job changed: the updater waits for a quiet spell before installing by itself.
    virtual void note_print_activity() = 0;
    virtual void start() = 0;
    // Installs the update held; with restart, starts the new version and ends this one.
    virtual void apply(bool restart) = 0;
    // The user chose "later": install on exit or when nothing prints.
    virtual void postpone() = 0;
    // A downloaded update whose signature was checked waits to be installed.
    virtual bool has_verified_update() const = 0;

  Q_SIGNALS:
    void changed();
    // An offer record (version, mandatory, changelog) is downloaded and verified.
    void update_ready(const kestrel::app::Json& offer);
    // An offered update was refused (bad signature, failed download); the text says why.
    void update_rejected(const QString& text);
};

// The stand-in: no release service, nothing to install.
class NoUpdates final : public UpdaterLink {
    Q_OBJECT
  public:
    using UpdaterLink::UpdaterLink;
    void note_print_activity() override { ++activity_; }
    void start() override {}
    void apply(bool) override {}
    void postpone() override {}
    bool has_verified_update() const override { return false; }
    int activity() const { return activity_; }

  private:
    int activity_ = 0;
};

}  // namespace kestrel::desktop
