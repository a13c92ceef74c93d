// Stand-ins for the PBX's administration tools, which do not exist here: an fwconsole
// script and the PHP framework the removal helper loads. Both keep their records in
// the directory they are written to.
#pragma once

#include "tests/pkg/scratch_dir.h"

#include <string>

// Records each run (working directory, then every argument) in calls.log, copies the
// file it is asked to import to imported.csv (and, when the file pjsip_dir beside it
// names a directory, adds an endpoint for each row to its pjsip.endpoint.conf, as the
// PBX would), and behaves as the file "mode" beside it
// says: "hang" (with a child of its own, whose id goes to child.pid), "fail-import"
// (garbage and exit status 3 for bulkimport), "fail-reload" (exit status 1 for reload).
inline constexpr const char* standinFwconsole = R"SH(#!/bin/sh
dir=$(dirname "$0")
{ echo "cwd=$PWD"; for a in "$@"; do echo "arg=$a"; done; echo "--"; } >> "$dir/calls.log"
mode=$(cat "$dir/mode" 2>/dev/null)
if [ "$1" = bulkimport ]; then
  cp "$3" "$dir/imported.csv"
  if [ -f "$dir/pjsip_dir" ]; then
    tail -n +2 "$3" | while IFS=, read -r ext name rest; do
      printf '[%s]\ntype=endpoint\ncallerid=%s\n\n' "$ext" "$name" >> "$(cat "$dir/pjsip_dir")/pjsip.endpoint.conf"
    done
  fi
fi
case "$*:$mode" in
  *:hang) sleep 600 & echo $! > "$dir/child.pid"; wait ;;
  bulkimport*:fail-import) echo "garbage from the tool"; exit 3 ;;
  *reload:fail-reload) echo "reload went wrong"; exit 1 ;;
esac
echo "done"
)SH";

// The framework's configuration file: FreePBX::Create()->Core with getDevice, getUser,
// delDevice and delUser over files beside it (devices/<ext> holds the device's user,
// users/<ext> marks a user), so parallel helpers never share a file. Extension 666
// makes the framework fail, 777 makes it hang. Each run records the helper's own file
// name and mode in helpers.log.
inline constexpr const char* standinFreepbxConf = R"PHP(<?php
class FakeCore {
    private $dir;
    function __construct($dir) { $this->dir = $dir; }
    function getDevice($ext) {
        $helper = $_SERVER['argv'][0];
        file_put_contents($this->dir . '/helpers.log', $helper . ' ' . decoct(fileperms($helper) & 0777) . "\n", FILE_APPEND);
        if ($ext === '666') { fwrite(STDERR, "framework exploded\n"); exit(1); }
        if ($ext === '777') { sleep(600); }
        $file = $this->dir . '/devices/' . basename($ext);
        return is_file($file) ? array('user' => trim(file_get_contents($file))) : null;
    }
    function getUser($ext) { return is_file($this->dir . '/users/' . basename($ext)) ? array('extension' => $ext) : null; }
    function delDevice($ext) { unlink($this->dir . '/devices/' . basename($ext)); }
    function delUser($ext) { unlink($this->dir . '/users/' . basename($ext)); }
}
class FreePBX {
    public $Core;
    static function Create() { $f = new FreePBX(); $f->Core = new FakeCore(__DIR__); return $f; }
}
)PHP";

// The stand-in PBX's device and user for an extension (`framework` is the directory of
// the framework file, relative to the scratch directory).
inline void addStandinDevice(const ScratchDir& dir, const std::string& framework, const std::string& ext) {
    dir.write(framework + "/devices/" + ext, ext);
    dir.write(framework + "/users/" + ext, "");
}
