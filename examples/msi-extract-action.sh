#!/bin/sh
# Adds to a package that wixl built from installer.wxs what wixl cannot
# write, with msibuild (msitools):
#   - the custom action that runs the extraction once the files are in place:
#     type 34 (an executable in a folder, with a command line of its own)
#     + 1024 (deferred: it runs in the install script, after InstallFiles)
#     + 2048 (with the installer's rights, not the user's)
#     + 64 (its exit code is not checked: the offer link never fails an
#     install). The command line quotes the program's path and nothing else;
#     the launcher takes the rest byte for byte. [OriginalDatabase] is the
#     package's own path, which carries the trailer.
#   - the rule that removes the URL file on uninstall: the file is the
#     extraction's, so the package's own file table does not know it.
#
#   sh msi-extract-action.sh example-app.msi
set -eu
msi=$1
msibuild "$msi" -q "INSERT INTO CustomAction (Action, Type, Source, Target) VALUES ('ExtractUrl', 3170, 'INSTALLDIR', '\"[#TrailurlExe]\" [OriginalDatabase]/[INSTALLDIR]Link.dat')"
# Right after InstallFiles (4000), and only when the product is installed,
# not when it is repaired or removed.
msibuild "$msi" -q "INSERT INTO InstallExecuteSequence (Action, Condition, Sequence) VALUES ('ExtractUrl', 'NOT Installed', 4001)"
# Install mode 2: on uninstall.
msibuild "$msi" -q "INSERT INTO RemoveFile (FileKey, Component_, FileName, DirProperty, InstallMode) VALUES ('LinkDat', 'Trailurl', 'Link.dat', 'INSTALLDIR', 2)"
