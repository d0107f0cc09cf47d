#pragma once

class QCoreApplication;

// Ends the application's event loop on SIGTERM, SIGINT or SIGHUP. The handler
// only writes to a pipe; quitting happens in the event loop, where it is safe.
void QuitOnTerminationSignals(QCoreApplication& app);
