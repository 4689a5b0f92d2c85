<?xml version="1.0" encoding="UTF-8"?>
<!-- The demo's result stylesheet: the search result page turned into one
     that shows what was found. The first result is a match when its score is
     at least the threshold and at least the ratio times the second result's
     score (0 when there is none): a copy of a photograph scores far above
     every other entry, while a picture that is not in the demo either scores
     low or scores alike against several entries (repeated patterns). A
     match shows every result, the first as the match and the others marked
     "weak match"; otherwise the page says "no match" and still shows the
     closest entries (at most three) under it, each marked "weak match". For
     each result: the photograph as a thumbnail, the id and the score.
     Entries built from the feed have the id " <image address>" (an empty
     resource, one blank, the address): the id is shown without its
     surrounding blanks, and when what remains is an http(s) address, that is
     the thumbnail. scripts/demo replaces the measured numbers below
     (@THRESHOLD@, @RATIO@, @MEASURED@) when it installs it. -->
<xsl:stylesheet version="1.0"
    xmlns:xsl="http://www.w3.org/1999/XSL/Transform"
    xmlns:h="http://www.w3.org/1999/xhtml"
    xmlns="http://www.w3.org/1999/xhtml"
    exclude-result-prefixes="h">
  <xsl:output method="xml" encoding="UTF-8" omit-xml-declaration="yes"/>
  <xsl:param name="layer_filter" select="''"/>
  <xsl:param name="lang_filter" select="'en'"/>

  <xsl:variable name="threshold" select="number('@THRESHOLD@')"/>
  <xsl:variable name="ratio" select="number('@RATIO@')"/>
  <xsl:variable name="results" select="//h:li[@class='vimo_result']"/>
  <xsl:variable name="first" select="number($results[1]/h:span[@class='score'])"/>
  <xsl:variable name="second">
    <xsl:choose>
      <xsl:when test="count($results) &gt;= 2"><xsl:value-of select="number($results[2]/h:span[@class='score'])"/></xsl:when>
      <xsl:otherwise>0</xsl:otherwise>
    </xsl:choose>
  </xsl:variable>
  <xsl:variable name="matched" select="$first &gt;= $threshold and $first &gt;= $ratio * number($second)"/>

  <!-- One result: thumbnail, id, score, and the weak mark unless it is the match. -->
  <xsl:template name="result">
    <xsl:param name="weak"/>
    <xsl:variable name="id" select="normalize-space(h:span[@class='id'])"/>
    <div class="result">
      <xsl:choose>
        <xsl:when test="(starts-with($id, 'http://') or starts-with($id, 'https://')) and not(contains($id, ' '))">
          <img class="thumb" src="{$id}" alt="{$id}"/>
        </xsl:when>
        <xsl:otherwise><span class="thumb">(no picture)</span></xsl:otherwise>
      </xsl:choose>
      <div>
        <div>Id: <span class="id"><xsl:value-of select="$id"/></span></div>
        <div>Score: <span class="score"><xsl:value-of select="h:span[@class='score']"/></span>
          <xsl:if test="$weak">
            <xsl:text> </xsl:text><span class="weak">weak match</span>
          </xsl:if>
        </div>
      </div>
    </div>
  </xsl:template>

  <xsl:template match="/">
    <html>
      <head>
        <title>vimo_manager demo: search result</title>
        <style type="text/css">
          body { font-family: sans-serif; margin: 1em 2em; }
          .result { display: flex; align-items: center; gap: 1em; margin: 0.6em 0; padding: 0.4em; border: 1px solid #bbb; }
          .result img { width: 160px; height: 120px; object-fit: contain; background: #eee; }
          .id { font-family: monospace; word-break: break-all; }
          .weak { font-weight: bold; color: #a00; }
          .nomatch { font-size: 1.4em; font-weight: bold; }
          .rule { color: #555; }
        </style>
      </head>
      <body>
        <h2>Search result</h2>
        <p><a href="{(//h:a[normalize-space(.)='Back to home page'])[1]/@href}">Back to home page</a></p>
        <p class="rule">The first result is a match when its score is at least
          <span class="threshold"><xsl:value-of select="$threshold"/></span> and at least
          <span class="ratio"><xsl:value-of select="$ratio"/></span> times the second result's score;
          the other results are marked "weak match", and when the first is no match the
          page says "no match" and shows the closest entries, marked "weak match". @MEASURED@</p>
        <xsl:choose>
          <xsl:when test="$matched">
            <div class="results">
              <xsl:for-each select="$results">
                <xsl:call-template name="result">
                  <xsl:with-param name="weak" select="position() != 1"/>
                </xsl:call-template>
              </xsl:for-each>
            </div>
          </xsl:when>
          <xsl:otherwise>
            <p class="nomatch">no match</p>
            <xsl:choose>
              <xsl:when test="$results">
                <p>The closest entries:</p>
                <div class="results">
                  <xsl:for-each select="$results[position() &lt;= 3]">
                    <xsl:call-template name="result">
                      <xsl:with-param name="weak" select="true()"/>
                    </xsl:call-template>
                  </xsl:for-each>
                </div>
              </xsl:when>
              <xsl:otherwise>
                <p><xsl:value-of select="//h:span[@class='response-info'] | //h:span[@class='response-legend']"/></p>
              </xsl:otherwise>
            </xsl:choose>
          </xsl:otherwise>
        </xsl:choose>
      </body>
    </html>
  </xsl:template>
</xsl:stylesheet>
