# SPDX-License-Identifier: MIT

# Sourced by the tool's checks: the scratch directory they work in. With
# $me (the check's name), $build (the build tree) and $scratch set, it
# refuses any scratch directory but one of the check's own under the build
# tree, defines remove_scratch, and enters a fresh, empty scratch directory.

# Only a directory of this check's own under the build tree is ever removed.
case $build in
  /?*) ;;
  *) echo "$me: the build tree '$build' is not an absolute path" >&2; exit 1 ;;
esac
case $scratch in
  "$build"/?*) ;;
  *) echo "$me: refusing '$scratch': not under the build tree '$build'" >&2; exit 1 ;;
esac
case $scratch in
  */../* | */.. | */./* | */.)
    echo "$me: refusing '$scratch': it has '.' or '..' elements" >&2; exit 1 ;;
esac
remove_scratch() {
  if [ -e "$scratch" ]; then
    chmod -R u+rwx "$scratch" && rm -rf "$scratch"
  fi
}
remove_scratch
mkdir -p "$scratch" && cd "$scratch" || exit 1
