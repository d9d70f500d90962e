// The Stickies sync and import window, reached through the delegate's hooks.

#include "shell/AppDelegate.h"

#include "browser/DetailWindow.h"
#include "imports/StickiesImportWindow.h"

// Sets the sync's update callback and the services hooks. Each captures the delegate as a
// QPointer, so a call after it is gone does nothing. The one exception is syncNow, which still
// runs the completion so a waiting caller is answered.
void AppDelegate::wireStickies() {
    QPointer<AppDelegate> self(this);
    stickiesSync->onUpdated = [self] {
        if (self)
            self->reloadViews();
    };
    services.stickiesStartIfEnabled = [self] {
        if (self)
            self->stickiesSync->startIfEnabled();
    };
    services.stickiesSyncNow = [self](const QString& reason, std::function<void()> completion) {
        if (self)
            self->stickiesSync->syncNow(reason, std::move(completion));
        else if (completion)
            completion();
    };
    services.showStickiesImportWindow = [self] {
        if (!self)
            return;
        // The import window is made once and kept. Later calls only show that same window again.
        if (!self->stickiesWindow) {
            auto* window = new StickiesImportWindow(self);
            window->onImported = [self] {
                if (!self)
                    return;
                self->reloadViews();
                // A sync the window just turned on starts watching.
                self->stickiesSync->startIfEnabled();
            };
            self->stickiesWindow = window;
        }
        self->stickiesWindow->show();
    };
}
