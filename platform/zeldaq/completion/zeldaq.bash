# bash completion for zeldaq: commands, device numbers and serials (from
# zeldaq list, of the root the line names), port and line names, options.

# The device numbers (column 1) or serials (column 3) that zeldaq list shows.
# A root without a running zeldaqd has none; the question is bounded so that a
# hung service never holds the prompt.
_zeldaq_listed() {
    local column=$1
    shift
    timeout 2 "$@" list 2>/dev/null |
        awk -v c="$column" 'NR > 1 && $1 != "(no" && $c != "" && (c != 1 || $1 ~ /^[0-9]+$/) { print $c }'
}

# The ports of the device DEV (a number or a serial) as its model has them,
# from what zeldaq info tells of it: "in0 in1 out0" for an MXR-7220. Every
# port when the device cannot be asked.
_zeldaq_ports() {
    local device=$1
    shift
    local info inputs=4 outputs=4
    info=$(timeout 2 "$@" info "$device" --json 2>/dev/null)
    [[ $info =~ \"input_ports\":([0-4]) ]] && inputs=${BASH_REMATCH[1]}
    [[ $info =~ \"output_ports\":([0-4]) ]] && outputs=${BASH_REMATCH[1]}
    local p ports=""
    for ((p = 0; p < inputs; p++)); do ports+="in$p "; done
    for ((p = 0; p < outputs; p++)); do ports+="out$p "; done
    printf '%s' "$ports"
}

# Only the inputs, or only the outputs, of a list of ports.
_zeldaq_only() {
    local kind=$1 port
    shift
    for port in $*; do
        [[ $port == "$kind"* ]] && printf '%s ' "$port"
    done
}

# The lines of the ports given: in0 -> in0.0 .. in0.7. Offered once a dot is
# typed, so that the ports come first.
_zeldaq_lines() {
    local port
    for port in $1; do
        printf '%s ' "$port".{0..7}
    done
}

_zeldaq() {
    local cur prev words cword
    if declare -F _init_completion >/dev/null; then
        _init_completion -n = || return
    else
        cur=${COMP_WORDS[COMP_CWORD]}
        prev=${COMP_WORDS[COMP_CWORD - 1]}
        words=("${COMP_WORDS[@]}")
        cword=$COMP_CWORD
    fi

    # zeldaq as typed, with its --root, to ask for the listing.
    local -a zeldaq=("${words[0]}")
    local i command="" command_at=0
    for ((i = 1; i < cword; i++)); do
        if [[ ${words[i]} == --root ]]; then
            zeldaq+=(--root "${words[i + 1]}")
            ((i++))
        elif [[ ${words[i]} != -* ]]; then
            command=${words[i]}
            command_at=$i
            break
        fi
    done

    if [[ $prev == --root ]]; then
        COMPREPLY=($(compgen -d -- "$cur"))
        return
    fi
    if [[ -z $command ]]; then
        COMPREPLY=($(compgen -W "list configure info get set toggle pulse monitor firmware
            firmware-page panel sim --root --version -h --help" -- "$cur"))
        return
    fi

    # The positional arguments before the one being completed; option values
    # do not count.
    local -a args=()
    for ((i = command_at + 1; i < cword; i++)); do
        case ${words[i]} in
            --edge | --count | --ms | --idle-timeout | --format) ((i++)) ;;
            -*) ;;
            *) args+=("${words[i]}") ;;
        esac
    done

    # The ports of the device named first, once one is.
    local ports="" inputs="" outputs=""
    if ((${#args[@]} > 0)) && [[ $command != sim ]]; then
        ports=$(_zeldaq_ports "${args[0]}" "${zeldaq[@]}")
        inputs=$(_zeldaq_only in $ports)
        outputs=$(_zeldaq_only out $ports)
    fi

    local candidates=""
    case $command in
        list) candidates="--json -h" ;;
        configure) candidates="-h" ;;
        info | firmware-page | panel)
            if ((${#args[@]} == 0)); then
                candidates=$(_zeldaq_listed 1 "${zeldaq[@]}")
            fi
            candidates+=" -h"
            [[ $command == info ]] && candidates+=" --lines --json"
            ;;
        get)
            if ((${#args[@]} == 0)); then
                candidates=$(_zeldaq_listed 1 "${zeldaq[@]}")
            elif [[ $cur == *.* ]]; then
                candidates=$(_zeldaq_lines "$ports")
            else
                candidates="$ports --bits --json"
            fi
            ;;
        toggle | pulse)
            if [[ $prev == --ms ]]; then
                candidates=""
            elif ((${#args[@]} == 0)); then
                candidates=$(_zeldaq_listed 1 "${zeldaq[@]}")
            elif ((${#args[@]} == 1)); then
                candidates=$(_zeldaq_lines "$outputs")
            fi
            [[ $command == pulse && $prev != --ms ]] && candidates+=" --ms"
            ;;
        set)
            if ((${#args[@]} == 0)); then
                candidates=$(_zeldaq_listed 1 "${zeldaq[@]}")
            else
                compopt -o nospace 2>/dev/null
                if [[ $cur == *=* ]]; then
                    candidates=""
                elif [[ $cur == *.* ]]; then
                    candidates=$(printf '%s= ' $(_zeldaq_lines "$outputs"))
                else
                    candidates=$(printf '%s= ' $outputs)
                fi
            fi
            ;;
        monitor)
            if [[ $prev == --edge ]]; then
                candidates="rising falling both"
            elif [[ $prev == --count || $prev == --idle-timeout || $prev == --format ]]; then
                candidates=""
            elif ((${#args[@]} == 0)); then
                candidates=$(_zeldaq_listed 1 "${zeldaq[@]}")
            elif [[ $cur == *.* ]]; then
                candidates=$(_zeldaq_lines "$inputs")
            else
                candidates="$inputs --edge --count --idle-timeout --follow --quiet --format --json"
            fi
            ;;
        firmware)
            if ((${#args[@]} == 0)); then
                candidates=$(_zeldaq_listed 1 "${zeldaq[@]}")
            elif ((${#args[@]} == 1)) && [[ $cur != -* ]]; then
                COMPREPLY=($(compgen -f -- "$cur"))
                return
            else
                candidates="--yes"
            fi
            ;;
        sim)
            case ${args[0]-}:${#args[@]} in
                :0) candidates="plug unplug set-input fault clear-fault" ;;
                plug:1) candidates="MXR-7210 MXR-7220 MXR-7230 MXR-7240 MXR-7250 MXR-7260" ;;
                unplug:1 | set-input:1 | fault:1 | clear-fault:1)
                    candidates=$(_zeldaq_listed 3 "${zeldaq[@]}")
                    ;;
                set-input:2) candidates="0 1 2 3" ;;
                fault:2) candidates="unplugged no-reply invalid-reply transfer-error short-vendor-read" ;;
            esac
            ;;
    esac
    COMPREPLY=($(compgen -W "$candidates" -- "$cur"))
}

complete -F _zeldaq zeldaq
