#!/bin/sh
# verify-release.sh FILE KEY
#
# Checks a downloaded release file against its detached signature FILE.sig
# (made by scripts/build-release.sh) and KEY, the base64 Ed25519 public key
# that the agents trust (one key of KORVA_AGENT_UPDATE_PUBLIC_KEY), taken from
# a source you trust and never from the download itself. The signature
# covers the file's SHA-256 digest written as 64 lower-case hex digits, as
# the agent's own update check does. Needs only sha256sum, base64 and
# openssl: nothing from the release is run. Prints openssl's "Signature
# Verified Successfully" and exits 0 when the file is what the key's holder
# signed; 1 otherwise.
set -eu
[ "$#" -eq 2 ] || { echo "usage: $0 FILE KEY" >&2; exit 2; }
file=$1 key=$2
[ -f "$file.sig" ] || { echo "verify-release: no signature $file.sig" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The raw 32-byte key as a public key file: the fixed DER header of an
# Ed25519 SubjectPublicKeyInfo, then the key.
{ printf '\060\052\060\005\006\003\053\145\160\003\041\000'; printf '%s' "$key" | base64 -d; } >"$work/key.der"
[ "$(wc -c <"$work/key.der")" -eq 44 ] || { echo "verify-release: the key is not 32 bytes of base64" >&2; exit 1; }
openssl pkey -pubin -inform DER -in "$work/key.der" -out "$work/key.pem"
sha256sum "$file" | cut -d' ' -f1 | tr -d '\n' >"$work/digest"
base64 -d "$file.sig" >"$work/sig"
openssl pkeyutl -verify -pubin -inkey "$work/key.pem" -rawin -in "$work/digest" -sigfile "$work/sig"
