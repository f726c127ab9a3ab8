# Shared by the Tomcat demo and the Tomcat cost benchmark (sourced): Debian's
# Tomcat 10 run from a scratch CATALINA_BASE that listens on one 127.0.0.1 port
# and has no shutdown port.
#
#   tomcat_missing CATALINA_HOME
#     prints the Debian packages missing for these functions (nothing when none).
#   tomcat_make_base BASE HTTP_PORT
#     creates the base: conf/server.xml with one loopback connector, an empty
#     conf/web.xml, and logs/, temp/, work/, lib/, webapps/.
#   tomcat_add_sample BASE APP WEB_XML ROOT
#     adds the sample application (ROOT/tools/demo/tomcat/sample-src, compiled)
#     as webapps/APP with WEB_XML as its deployment descriptor.
#   tomcat_start BASE CONSOLE_FILE [CATALINA_OPTS]
#     starts `catalina.sh run` in the background and sets tomcat_pid.
#   tomcat_wait_up PID HTTP_PORT PATH
#     waits (at most a minute) until PATH answers 200; fails when it does not.
#   tomcat_stop PID
#     stops it as its service would (SIGTERM: shutdown hooks stop the web
#     applications), killed when it has not stopped within a minute.
# CATALINA_HOME and JAVA_HOME must be set before tomcat_add_sample and tomcat_start.

tomcat_pid=""

tomcat_missing() {
  local home=$1 missing=""
  [ -x "$home/bin/catalina.sh" ] && [ -f "$home/lib/servlet-api.jar" ] || missing="$missing tomcat10-common"
  command -v ab >/dev/null || missing="$missing apache2-utils"
  echo "$missing"
}

tomcat_make_base() {
  local base=$1 http_port=$2
  mkdir -p "$base"/{conf,logs,temp,work,lib,webapps}
  cat > "$base/conf/server.xml" <<XML
<?xml version="1.0" encoding="UTF-8"?>
<Server port="-1" shutdown="SHUTDOWN">
  <Service name="Catalina">
    <Connector port="$http_port" address="127.0.0.1" protocol="HTTP/1.1" connectionTimeout="20000"/>
    <Engine name="Catalina" defaultHost="localhost">
      <Host name="localhost" appBase="webapps" unpackWARs="false" autoDeploy="false"/>
    </Engine>
  </Service>
</Server>
XML
  cat > "$base/conf/web.xml" <<XML
<?xml version="1.0" encoding="UTF-8"?>
<web-app xmlns="https://jakarta.ee/xml/ns/jakartaee" version="6.0"/>
XML
}

tomcat_add_sample() {
  local base=$1 app=$2 web_xml=$3 root=$4
  mkdir -p "$base/webapps/$app/WEB-INF/classes"
  cp "$web_xml" "$base/webapps/$app/WEB-INF/web.xml"
  "$JAVA_HOME/bin/javac" -nowarn -encoding UTF-8 -cp "$CATALINA_HOME/lib/servlet-api.jar" \
    -d "$base/webapps/$app/WEB-INF/classes" "$root"/tools/demo/tomcat/sample-src/orvsample/*.java
}

tomcat_start() {
  local base=$1 console=$2 opts=${3:-}
  CATALINA_BASE="$base" CATALINA_TMPDIR="$base/temp" CATALINA_OPTS="$opts" \
    "$CATALINA_HOME/bin/catalina.sh" run > "$console" 2>&1 < /dev/null &
  tomcat_pid=$!
}

tomcat_wait_up() {
  local pid=$1 port=$2 path=$3
  for _ in $(seq 1 600); do
    kill -0 "$pid" 2>/dev/null || return 1
    if (exec 3<>"/dev/tcp/127.0.0.1/$port" && printf 'GET %s HTTP/1.0\r\n\r\n' "$path" >&3 &&
        head -n 1 <&3 | grep -q ' 200 ') 2>/dev/null; then
      return 0
    fi
    sleep 0.1
  done
  return 1
}

tomcat_stop() {
  local pid=$1
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 1 600); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$pid" 2>/dev/null; then
    echo "Tomcat did not stop within a minute; killed"
    kill -KILL "$pid" 2>/dev/null || true
  fi
  wait "$pid" 2>/dev/null || true
}
