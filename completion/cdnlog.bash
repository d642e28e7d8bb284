# bash completion for cdnlog                               -*- shell-script -*-
#
# Completes the option names after a dash (with one dash or two),
# yesterday's date after -date, host names after -host and -domain, file
# names after -report and -cacert (a "/" after a directory, quoted as the
# shell needs, one name however many spaces it holds), and nothing after
# -port, -id and -secret: a key never comes from completion. -version, -h
# and -help take no value (-version only after "=").
# The tool reads options up to "--" or the first word that is not one, and
# takes no other arguments, so past that point nothing is offered.
# Stands alone: it needs nothing from the bash-completion package, which
# loads it when cdnlog is first completed. Without that package, source it
# from ~/.bashrc (. /usr/share/bash-completion/completions/cdnlog).

_cdnlog() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev= word i=1
  COMPREPLY=()

  # Readline splits "-date=2015-01-01" into "-date", "=" and the value.
  while ((i < COMP_CWORD)); do
    word=${COMP_WORDS[i]}
    case $word in
      -- | - | [!-]* | '') return ;;  # the options ended there
    esac
    if [[ ${COMP_WORDS[i + 1]-} == = ]]; then
      prev=$word
      ((i += 3))
    elif [[ $word == *=* ]]; then
      prev=
      ((i += 1))
    else
      case ${word#-} in
        -date | date | -domain | domain | -host | host | -id | id | -port | port | -report | report | -secret | secret | -cacert | cacert)
          prev=$word
          ((i += 2)) ;;
        *)
          prev=
          ((i += 1)) ;;
      esac
    fi
  done
  # i passed the current word: it is the value of the option in prev.
  if ((i > COMP_CWORD)); then
    [[ $cur == = ]] && cur=
    case ${prev#-} in
      -date | date) COMPREPLY=($(compgen -W "$(date -d yesterday +%F)" -- "$cur")) ;;
      -host | host | -domain | domain) COMPREPLY=($(compgen -A hostname -- "$cur")) ;;
      -report | report | -cacert | cacert)
        # File names, one a line (no word splitting or globbing of them):
        # bash then adds the "/" after a directory, and quotes.
        compopt -o filenames 2>/dev/null
        mapfile -t COMPREPLY < <(compgen -f -- "$cur") ;;
      -version | version) COMPREPLY=($(compgen -W "true false" -- "$cur")) ;;
    esac
    return
  fi

  case $cur in
    --*) COMPREPLY=($(compgen -W "--date --domain --h --help --host --id --port --report --secret --version" -- "$cur")) ;;
    -*) COMPREPLY=($(compgen -W "-date -domain -h -help -host -id -port -report -secret -version" -- "$cur")) ;;
  esac
}
complete -F _cdnlog cdnlog
