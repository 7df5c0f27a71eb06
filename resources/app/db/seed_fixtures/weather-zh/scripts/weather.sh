#!/usr/bin/env bash
# Asks wttr.in over HTTPS for the weather of one city and prints its JSON answer.
set -euo pipefail

city="${1:-}"
if [ -z "$city" ]; then
  echo '{"error": "请提供城市名，例如：bash scripts/weather.sh 北京"}'
  exit 2
fi

encoded="$(printf '%s' "$city" | od -An -tx1 | tr -d ' \n' | sed 's/\(..\)/%\1/g')"
curl --silent --show-error --fail --max-time 10 --proto '=https' \
  "https://wttr.in/${encoded}?format=j1&lang=zh"
