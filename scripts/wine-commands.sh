# Sourced by the scripts that run Windows programs: sets wine_command and wineserver_command.
# Debian's wine package puts `wine` and `wineserver` on the PATH; with only wine64 installed
# they are found in Wine's own folder instead.
wine_command=wine
if ! command -v wine >/dev/null 2>&1 && [[ -x /usr/lib/wine/wine64 ]]; then
    wine_command=/usr/lib/wine/wine64
fi
wineserver_command=wineserver
if ! command -v wineserver >/dev/null 2>&1 && [[ -x /usr/lib/wine/wineserver ]]; then
    wineserver_command=/usr/lib/wine/wineserver
fi
