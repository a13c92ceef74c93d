// reloadTandrel: the PJSIP files, then registrations, bindings and users from the
// database, each table swapped in under the state lock on its own.
#include "pbxconf/reload.h"

#include "core/log.h"
#include "pbxconf/pjsip.h"
#include "store/registered.h"
#include "store/userextensions.h"
#include "store/users.h"

Result<> reloadTandrel() {
    Log(DEBUG, "reloadTandrel: start");

    // A PJSIP file that cannot be read stops here; the tables of the files not
    // read yet keep what they had.
    for (auto reader : {loadExtensionsAuth, loadCustomExtensionsAuth, loadEndpoints, loadCustomEndpoints}) {
        if (auto loaded = reader(); !loaded) return fail(loaded.error().message, 1);
    }

    if (auto loaded = dbLoadRegistered(); !loaded) {
        logRed("reloadTandrel: " + loaded.error().message);
        return fail(loaded.error().message, 2);
    }

    // Both trace their own failures and keep their tables as they were.
    (void)dbLoadUserExtensions();
    (void)dbLoadUsers();

    Log(DEBUG, "reloadTandrel: done");
    return {};
}
