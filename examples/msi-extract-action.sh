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
#   - the rule that removes the URL file on uninstall: extraction writes
#     over the default URL file, which may not have been installed at all
#     (see below), so the launcher's component removes it.
#   - the default URL file's component marked never to overwrite (wixl drops
#     WiX's NeverOverwrite): a URL file that is there already is kept.
#
#   sh msi-extract-action.sh [--launcher-file ID] [--launcher-component ID]
#                            [--url-file-component ID] [--folder ID] PACKAGE.msi
#
# The ids are those of your .wxs; the defaults are installer.wxs's own:
#   --launcher-file       the File Id of trailurl.exe (TrailurlExe)
#   --launcher-component  the Component Id that holds it (Trailurl)
#   --url-file-component  the Component Id of the default URL file (UrlFile)
#   --folder              the Directory Id they are installed in (INSTALLDIR)
# A package that lacks one of them is refused (exit 2), and left as it was:
# rows naming an id the package does not have would install and run without
# a word, and write no URL file.
set -eu

me=msi-extract-action.sh
usage="usage: sh $me [--launcher-file ID] [--launcher-component ID] [--url-file-component ID] [--folder ID] PACKAGE.msi"
fail() {
  echo "$me: $*" >&2
  exit 2
}

launcher_file=TrailurlExe
launcher_component=Trailurl
url_file_component=UrlFile
folder=INSTALLDIR
while [ $# -gt 0 ]; do
  case $1 in
    --launcher-file|--launcher-component|--url-file-component|--folder)
      [ $# -ge 2 ] || fail "$1 needs an id"
      # An MSI identifier: a letter or underscore, then letters, digits,
      # underscores and dots. Anything else would also break the queries.
      printf '%s' "$2" | grep -Eqx '[A-Za-z_][A-Za-z0-9_.]{0,71}' || fail "$1: not an MSI identifier: $2"
      case $1 in
        --launcher-file) launcher_file=$2 ;;
        --launcher-component) launcher_component=$2 ;;
        --url-file-component) url_file_component=$2 ;;
        --folder) folder=$2 ;;
      esac
      shift 2 ;;
    -h|--help) echo "$usage"; exit 0 ;;
    --) shift; break ;;
    -*) fail "unknown option $1; $usage" ;;
    *) break ;;
  esac
done
[ $# -eq 1 ] || fail "$usage"
msi=$1
[ -f "$msi" ] || fail "$msi: no such file"
command -v msibuild > /dev/null && command -v msiinfo > /dev/null || fail "msibuild and msiinfo (msitools) are needed"

# The first column of each row of a table (after msiinfo's three header lines).
keys() {
  msiinfo export "$msi" "$1" 2> /dev/null | tail -n +4 | cut -f1
}
# The column COLUMN (1-based) of the row whose key is KEY.
column() {
  msiinfo export "$msi" "$1" 2> /dev/null | tail -n +4 | awk -F '\t' -v key="$2" -v n="$3" '$1 == key { print $n }'
}
has() {
  keys "$1" | grep -Fqx -- "$2"
}

has File "$launcher_file" ||
  fail "$msi: no File row $launcher_file: name the File Id of trailurl.exe in your .wxs with --launcher-file"
has Component "$launcher_component" ||
  fail "$msi: no Component row $launcher_component: name the component that holds trailurl.exe with --launcher-component"
[ "$(column File "$launcher_file" 2)" = "$launcher_component" ] ||
  fail "$msi: File $launcher_file is not in component $launcher_component; name its own with --launcher-component"
has Component "$url_file_component" ||
  fail "$msi: no Component row $url_file_component: name the default URL file's component with --url-file-component"
# FileName may be "SHORT|long name".
column File "$(msiinfo export "$msi" File 2> /dev/null | tail -n +4 |
               awk -F '\t' -v c="$url_file_component" '$2 == c { print $1; exit }')" 3 | grep -Eqx '(.*\|)?Link\.dat' ||
  fail "$msi: component $url_file_component installs no Link.dat; it holds the default URL file (trailurl-tool urlfile)"
has Directory "$folder" ||
  fail "$msi: no Directory row $folder: name the folder trailurl.exe is installed in with --folder"
for component in "$launcher_component" "$url_file_component"; do
  [ "$(column Component "$component" 3)" = "$folder" ] ||
    fail "$msi: component $component is not installed in $folder; name their folder with --folder"
done
if has CustomAction ExtractUrl; then
  fail "$msi: already has the ExtractUrl action; build it again with wixl first"
fi

# The rows go into a copy, which replaces the package once all are in: a
# failure leaves the package as wixl wrote it.
work=$(mktemp "$msi.XXXXXX")
trap 'rm -f "$work"' EXIT
cp "$msi" "$work"
msibuild "$work" -q "INSERT INTO CustomAction (Action, Type, Source, Target) VALUES ('ExtractUrl', 3170, '$folder', '\"[#$launcher_file]\" [OriginalDatabase]/[$folder]Link.dat')"
# Right after InstallFiles (4000), and only when the product is installed,
# not when it is repaired or removed.
msibuild "$work" -q "INSERT INTO InstallExecuteSequence (Action, Condition, Sequence) VALUES ('ExtractUrl', 'NOT Installed', 4001)"
# Install mode 2: on uninstall.
msibuild "$work" -q "INSERT INTO RemoveFile (FileKey, Component_, FileName, DirProperty, InstallMode) VALUES ('LinkDat', '$launcher_component', 'Link.dat', '$folder', 2)"
# msidbComponentAttributesNeverOverwrite (128), kept with what is set.
attributes=$(column Component "$url_file_component" 4)
msibuild "$work" -q "UPDATE Component SET Attributes = $(( ${attributes:-0} | 128 )) WHERE Component = '$url_file_component'"
mv "$work" "$msi"
trap - EXIT
