# Sourced: serves a published release tree with nginx on 127.0.0.1, using the production
# locations of deploy/nginx/kestrova-release.conf.
#   serve_release ROOT_DIR PORT [CERT KEY]   starts it (HTTPS with HTTP/2 when CERT and KEY are given)
#   stop_release                              stops it
serve_release() {
  local root=$1 port=$2 cert=${3:-} key=${4:-}
  local repo
  repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  NGINX_PREFIX=$(mktemp -d /tmp/kestrova-nginx.XXXXXX)
  mkdir -p "$NGINX_PREFIX/logs"
  local listen="listen 127.0.0.1:$port;"
  [ -n "$cert" ] && listen="listen 127.0.0.1:$port ssl http2; ssl_certificate $cert; ssl_certificate_key $key;"
  # As root, nginx's workers would run as "nobody" and could not read a private directory.
  local user=""
  [ "$(id -u)" = 0 ] && user="user root;"
  cat >"$NGINX_PREFIX/nginx.conf" <<CONF
$user
worker_processes 1;
pid $NGINX_PREFIX/nginx.pid;
error_log $NGINX_PREFIX/logs/error.log;
events { worker_connections 256; }
http {
  include /etc/nginx/mime.types;
  access_log $NGINX_PREFIX/logs/access.log;
  client_body_temp_path $NGINX_PREFIX/body;
  proxy_temp_path $NGINX_PREFIX/proxy;
  fastcgi_temp_path $NGINX_PREFIX/fastcgi;
  uwsgi_temp_path $NGINX_PREFIX/uwsgi;
  scgi_temp_path $NGINX_PREFIX/scgi;
  server {
    $listen
    root $root;
    include $repo/deploy/nginx/kestrova-release.conf;
  }
}
CONF
  nginx -p "$NGINX_PREFIX" -c "$NGINX_PREFIX/nginx.conf" || return 1
  local i
  for i in $(seq 1 50); do
    [ -s "$NGINX_PREFIX/nginx.pid" ] && return 0
    sleep 0.1
  done
  return 1
}

stop_release() {
  [ -n "${NGINX_PREFIX:-}" ] || return 0
  [ -s "$NGINX_PREFIX/nginx.pid" ] && kill "$(cat "$NGINX_PREFIX/nginx.pid")" 2>/dev/null
  sleep 0.2
  rm -rf "$NGINX_PREFIX"
  NGINX_PREFIX=
}
