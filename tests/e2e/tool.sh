#!/bin/sh
# A script in a payload: started by its path, it says where it runs.
echo "script ran in $(dirname "$0")"
exit 7
