# SPDX-License-Identifier: BSD-3-Clause
# Shared by the export-level runners: starts the card simulator with the cards
# of cards.txt and sets CHECK_ARGS (the export_checks arguments) and NTFS_DRIVES
# (the lower-case letters the platform must report as NTFS). A key named in
# CARD_KEYS_FILTER is left out (the caller sets it later through the card's
# control file).
# usage: start_cards CARDSIM DRIVE_MAP_DIR WORK_DIR (with $here the folder of the runner)
start_cards() {
    cardsim=$1 map=$2 work=$3
    set --
    CHECK_ARGS="" NTFS_DRIVES=""
    while read -r check keys; do
        case $check in ''|'#'*) continue ;; esac
        drive=$(printf '%s' "$check" | cut -c1-2)
        if [ -n "${CARD_KEYS_FILTER:-}" ]; then
            keys=$(printf '%s' "$keys" | sed "s/,$CARD_KEYS_FILTER\(,\|\$\)/\1/")
        fi
        set -- "$@" --card "$drive,$keys"
        CHECK_ARGS="$CHECK_ARGS $check"
        case $check in
            *:ntfs) NTFS_DRIVES="$NTFS_DRIVES $(printf '%s' "$drive" | cut -c1 | tr 'A-Z' 'a-z')" ;;
        esac
    done < "$here/../exports/cards.txt"
    mkdir -p "$work/mnt"
    # Known answer-to-reset and flash id, so the checks can compare bytes.
    "$cardsim" --daemon --dosdevices "$map" --mount-dir "$work/mnt" --pid-file "$work/sim.pid" \
        --atr 3B024B4F --flash-id 4B4F4C560001 "$@"
}

stop_cards() {
    work=$1
    [ -f "$work/sim.pid" ] || return 0
    kill "$(cat "$work/sim.pid")" 2>/dev/null || true
    for _ in $(seq 50); do [ -f "$work/sim.pid" ] || break; sleep 0.1; done
}
