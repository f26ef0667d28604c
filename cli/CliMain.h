// The command line of lockvane-cli: "encrypt" runs one encryption job,
// "ftp list | show | save" manages the stored FTP entries.
#pragma once

namespace lockvane {

// Exit status of the command-line front end.
enum CliExit : int {
    kExitSucceeded = 0,
    kExitRejected = 1,
    kExitCancelled = 2,
    kExitSetupFailed = 3,
    kExitItemsFailed = 4,  // also: the archive could not be put in place
    kExitUploadFailed = 5,
    kExitFilesLeftOut = 6,  // sealed, but files inside folders were left out (each reported)
    kExitUsage = 64,
};

int RunCli(int argc, char** argv);

}  // namespace lockvane
